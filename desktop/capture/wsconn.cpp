#include "desktop/capture/wsconn.h"

#include "internal/netio/websocket.h"

namespace qm::capture {
namespace {

using namespace std::chrono_literals;

class WSConn final : public Conn {
 public:
  explicit WSConn(std::unique_ptr<netio::WebSocket> ws) : ws_(std::move(ws)) {}
  errors::Expected<void> WriteText(std::string_view text) override {
    auto [ctx, cancel] = task::WithTimeout(life_, 5s);
    return ws_->WriteText(ctx, text);
  }
  errors::Expected<void> WriteBinary(std::string_view data) override {
    auto [ctx, cancel] = task::WithTimeout(life_, 5s);
    return ws_->Write(ctx, netio::WSKind::Binary,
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
  return [](const std::string& url) -> errors::Expected<std::unique_ptr<Conn>> {
    auto ws = netio::DialWebSocket(task::Context(), url);
    if (!ws) return std::unexpected(ws.error());
    return std::unique_ptr<Conn>(std::make_unique<WSConn>(std::move(*ws)));
  };
}

}  // namespace qm::capture
