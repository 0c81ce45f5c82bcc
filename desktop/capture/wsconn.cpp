#include "desktop/capture/wsconn.h"

#include "internal/netio/websocket.h"

namespace qm::capture {
namespace {

// Writes wait as long as the host takes to read, until the source's quit
// ends: a slow host never ends a capture on its own.
class WSConn final : public Conn {
 public:
  WSConn(std::unique_ptr<netio::WebSocket> ws, task::Context life) : ws_(std::move(ws)), life_(std::move(life)) {}
  errors::Expected<void> WriteText(std::string_view text) override { return ws_->WriteText(life_, text); }
  errors::Expected<void> WriteBinary(std::string_view data) override {
    return ws_->Write(life_, netio::WSKind::Binary,
                      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  std::optional<std::string> ReadText() override {
    for (;;) {
      auto m = ws_->Read(life_);
      if (!m) return std::nullopt;
      if (m->kind == netio::WSKind::Text) return std::move(m->data);
    }
  }
  void Close() override { ws_->Close(); }

 private:
  std::unique_ptr<netio::WebSocket> ws_;
  task::Context life_;
};

}  // namespace

Dialer WebSocketDialer() {
  return [](const std::string& url, const task::Context& quit) -> errors::Expected<std::unique_ptr<Conn>> {
    auto ws = netio::DialWebSocket(quit, url);
    if (!ws) return std::unexpected(ws.error());
    return std::unique_ptr<Conn>(std::make_unique<WSConn>(std::move(*ws), quit));
  };
}

}  // namespace qm::capture
