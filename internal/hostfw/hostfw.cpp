#include "internal/hostfw/hostfw.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace qm::hostfw {

std::optional<bool> parseSocketfilterfw(std::string_view out) {
  static const RE2 state(R"(State = (\d+))");
  std::string number;
  if (RE2::PartialMatch(out, state, &number)) return number != "0";
  if (out.find("enabled") != std::string_view::npos) return true;
  if (out.find("disabled") != std::string_view::npos) return false;
  return std::nullopt;
}

std::optional<bool> parseNftRuleset(std::string_view json, std::string_view ownTable) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto items = doc.find("nftables");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  auto str = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Chains on the input hook, by family, table and name.
  std::set<std::tuple<std::string, std::string, std::string>> input;
  for (const auto& item : *items) {
    if (!item.is_object() || !item.contains("chain")) continue;
    const auto& c = item["chain"];
    if (!c.is_object() || str(c, "hook") != "input" || str(c, "table") == ownTable) continue;
    if (str(c, "policy") == "drop") return true;
    input.emplace(str(c, "family"), str(c, "table"), str(c, "name"));
  }
  for (const auto& item : *items) {
    if (!item.is_object() || !item.contains("rule")) continue;
    const auto& r = item["rule"];
    if (!r.is_object() || !input.contains({str(r, "family"), str(r, "table"), str(r, "chain")})) continue;
    auto expr = r.find("expr");
    if (expr == r.end() || !expr->is_array()) continue;
    for (const auto& e : *expr) {
      if (e.is_object() && (e.contains("drop") || e.contains("reject"))) return true;
    }
  }
  return false;
}

State DetectDarwin(const task::Context& ctx, command::Runner& runner) {
  auto out = runner.Run(ctx, {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"});
  if (!out) return {};
  auto on = parseSocketfilterfw(out->out);
  if (!on) return {};
  return {.kind = "macos", .on = *on, .known = true};
}

State DetectLinux(const task::Context& ctx, command::Runner& runner, std::string_view ownTable) {
  auto out = runner.Run(ctx, {"nft", "--json", "list", "ruleset"});
  if (!out) return {};
  auto on = parseNftRuleset(out->out, ownTable);
  if (!on) return {};
  return {.kind = "nftables", .on = *on, .known = true};
}

State Detect(const task::Context& ctx, command::Runner& runner, std::string_view ownTable) {
#ifdef __APPLE__
  (void)ownTable;
  return DetectDarwin(ctx, runner);
#else
  return DetectLinux(ctx, runner, ownTable);
#endif
}

}  // namespace qm::hostfw
