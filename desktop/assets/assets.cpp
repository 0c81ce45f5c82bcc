#include "desktop/assets/assets.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qm::desktop {
namespace detail {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace detail

std::span<const Asset> Assets() { return {detail::kAssets, detail::kAssetCount}; }

const Asset* FindAsset(std::string_view requestPath) {
  if (auto cut = requestPath.find_first_of("?#"); cut != std::string_view::npos) requestPath = requestPath.substr(0, cut);
  while (!requestPath.empty() && requestPath.front() == '/') requestPath.remove_prefix(1);
  if (requestPath.empty()) requestPath = "index.html";
  auto all = Assets();
  auto it = std::lower_bound(all.begin(), all.end(), requestPath, [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == all.end() || it->path != requestPath) return nullptr;
  return &*it;
}

errors::Expected<AppContract> ReadAppContract() {
  const Asset* file = FindAsset("contract.js");
  if (file == nullptr) return errors::Fail("contract.js is not among the assets");
  std::string_view text = file->Text();
  constexpr std::string_view kBegin = "// contract:begin", kEnd = "// contract:end";
  auto b = text.find(kBegin);
  auto e = text.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return errors::Fail("contract.js: no contract between its markers");
  b += kBegin.size();
  auto doc = nlohmann::json::parse(text.substr(b, e - b), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return errors::Fail("contract.js: the contract is not a JSON object");
  AppContract c;
  try {
    c.handler = doc.at("handler").get<std::string>();
    c.operations = doc.at("operations").get<std::vector<std::string>>();
    c.events = doc.at("events").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& ex) {
    return errors::Fail("contract.js: {}", ex.what());
  }
  return c;
}

}  // namespace qm::desktop
