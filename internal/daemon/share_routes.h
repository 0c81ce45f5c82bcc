// The local API's routes of the shared clipboard and file drops: copies
// reported to the workspace's history, dashboard copies fetched, the
// service's clipboard inbox (long-polled by local programs) and drop
// reports. Each route checks and decodes its request as its limit and
// leniency say, hands it to one call of ShareCalls within its deadline, and
// turns the outcome into its code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/routes.h"
#include "internal/drop/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"

namespace qm::daemon {

using jsonx::Bytes;
// A copy made on the dashboard (GET clipboard/{id}) and the body of POST
// drops.
using drop::DropReport;
using drop::WebClip;

// Body of POST clipboard.
struct ClipboardReport {
  std::string text;
  Bytes image;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("text", &ClipboardReport::text), Field("image", &ClipboardReport::image));
  }
};

// What the clipboard inbox gives: a reason that refuses, or the copy newer
// than asked for (none when the wait ended without one).
struct ClipWait {
  std::optional<std::string> reason;
  std::optional<jsonx::Raw> copy;
};

// The shared clipboard (the workspace's history and dashboard copies), the
// service's clipboard inbox and file drops, as their routes call them. Each
// call's deadline is in its context.
class ShareCalls {
 public:
  virtual ~ShareCalls() = default;
  virtual errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& text,
                                            const Bytes& image) = 0;
  virtual errors::Expected<WebClip> FetchWebClip(const task::Context& ctx, const std::string& id) = 0;
  virtual ClipWait NextClip(const task::Context& ctx, std::uint64_t after, std::chrono::seconds wait) = 0;
  virtual errors::Expected<void> ReportDrop(const task::Context& ctx, const DropReport& drop) = 0;
};

// How long GET clip-inbox may hold a request.
inline constexpr std::chrono::seconds kMaxClipWait{50};
// The refusal of an inbox read by a local user other than root and the
// node's owner.
inline constexpr std::string_view kInboxOwnerOnly =
    "copies sent to this machine are for its owner (the user who brought it up) and root only";

// POST clipboard, GET clipboard/{id}, GET clip-inbox and POST drops over
// calls, which the routes keep a reference to.
void ShareRoutes(Routes& routes, ShareCalls& calls);

}  // namespace qm::daemon
