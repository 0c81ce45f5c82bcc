// The viewer relay: the web interface's remote-screen viewer does not open
// the other machine's websocket itself. It asks the app for a loopback URL
// and connects there; the relay checks the URL's token and that the address
// is one of the user's machines, then dials that machine's remote-control
// host (ws://<address>:41115/remote/v0/connect) with the web view's Origin
// and copies messages both ways until either side ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/netio/http_server.h"
#include "internal/netio/websocket.h"

namespace qm::desktop {

// The host name under which the web view loads the app's pages
// (quillmere://app/...); the remote host accepts websockets whose Origin
// names it.
inline constexpr std::string_view kPageHost = "app";

struct RelayOptions {
  // Whether an address ("ip:0") is one of the user's machines that may be
  // dialled (the app's caller lookup).
  std::function<bool(const std::string& hostPort)> known;
  // The remote host's port (41115; tests point it elsewhere).
  std::uint16_t remotePort = 41115;
  // The Origin header of the dial.
  std::string origin = "http://" + std::string(kPageHost);
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
  // For the "closed" message to the viewer when the dial failed.
  std::chrono::milliseconds closedTimeout{5000};
  std::function<void(const std::string&)> logf;
};

// The sentences the viewer shows when the other machine cannot be reached.
inline constexpr std::string_view kRelayRefusedByWorkspace =
    "This machine's workspace doesn't let this computer control it.";
inline constexpr std::string_view kRelayNoLocalNetwork =
    "macOS kept Quillmere from your network. Allow it in System Settings → Privacy & Security → Local Network, "
    "then try again.";
inline constexpr std::string_view kRelayUnreachable = "Couldn't connect to this machine.";

class ViewerRelay {
 public:
  explicit ViewerRelay(RelayOptions opts);
  // Stops the relay's server and every relayed pair.
  ~ViewerRelay();
  ViewerRelay(const ViewerRelay&) = delete;
  ViewerRelay& operator=(const ViewerRelay&) = delete;

  // The viewer's URL for a machine's address: the relay's base (started on
  // the first call) with "&to=" and the address. Fails for a text that is
  // not an IP address, and when the relay could not listen.
  errors::Expected<std::string> DialURL(std::string_view address);

  // "ws://127.0.0.1:<port>/relay?token=<token>", "" when the relay did not
  // start (or has not yet).
  std::string Base() const;

 private:
  void start();
  netio::Response handle(const task::Context& ctx, const netio::Request& req);
  void relay(const task::Context& ctx, std::unique_ptr<netio::WebSocket> viewer, const std::string& address);
  void logf(const std::string& line) const;

  RelayOptions opts_;
  std::once_flag once_;
  // Written once inside start (under once_), only read afterwards.
  std::string token_;
  std::string base_;
  std::unique_ptr<netio::HTTPServer> server_;
};

// The sentence for a failed dial of the remote host.
// Only macOS keeps programs from the local network behind a privacy setting;
// elsewhere "no route to host" is a real routing failure.
#ifdef __APPLE__
inline constexpr bool kLocalNetworkPrivacy = true;
#else
inline constexpr bool kLocalNetworkPrivacy = false;
#endif
std::string RelayDialFailure(const errors::Error& err, bool localNetworkPrivacy = kLocalNetworkPrivacy);

}  // namespace qm::desktop
