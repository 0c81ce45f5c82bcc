#include "internal/daemon/share_routes.h"

#include <charconv>

#include "internal/netio/query.h"

namespace qm::daemon {

using namespace std::chrono_literals;

namespace {

template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The wait of GET clip-inbox: whole seconds, 0 for unreadable or negative
// values, at most kMaxClipWait.
std::chrono::seconds clipWait(std::string_view text) {
  auto v = decimal<std::int64_t>(text);
  if (!v || *v < 0) return 0s;
  return std::min(std::chrono::seconds(*v), kMaxClipWait);
}

}  // namespace

void ShareRoutes(Routes& routes, ShareCalls& calls) {
  ShareCalls* f = &calls;
  auto add = [&routes](Route r) { (void)routes.Add(std::move(r)); };
  add({"POST", "clipboard", Gate::kToken, "", 2878120, [f](Call& c) {
         auto body = c.Decode<ClipboardReport>();
         if (!body) return errorJSON(400, body.error().message());
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ReportClip(ctx, body->text, body->image); });
         if (!r) return answerError(r.error(), 409);
         return noContent();
       }});
  add({"GET", "clipboard/{id}", Gate::kToken, "", 0, [f](Call& c) {
         return answer(Within(c.ctx, 30s, [&](const task::Context& ctx) { return f->FetchWebClip(ctx, c.id); }), 502);
       }});
  // The copies sent to this machine are its owner's: the group's other
  // members may not read them.
  add({"GET", "clip-inbox", Gate::kOwner, std::string(kInboxOwnerOnly), 0, [f](Call& c) {
         auto after = decimal<std::uint64_t>(netio::QueryValue(c.req.target, "after")).value_or(0);
         auto got = f->NextClip(c.ctx, after, clipWait(netio::QueryValue(c.req.target, "wait")));
         if (got.reason) return errorJSON(409, *got.reason);
         return rawJSON(200, R"({"copy":)" + (got.copy ? got.copy->text : std::string("null")) + "}");
       }});
  add({"POST", "drops", Gate::kToken, "", 2048, [f](Call& c) {
         auto body = c.DecodeLenient<DropReport>();
         auto r = Within(c.ctx, 15s, [&](const task::Context& ctx) { return f->ReportDrop(ctx, body); });
         if (!r) return answerError(r.error(), 502);
         return noContent();
       }});
}

}  // namespace qm::daemon
