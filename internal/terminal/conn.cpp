#include "internal/terminal/conn.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/httpc/url.h"
#include "internal/netio/upgrade_client.h"
#include "internal/text/text.h"

namespace qm::terminal {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadAhead = 4096;
constexpr auto kWriteLimit = 15s;
constexpr std::size_t kRefusalBody = 512;

// The id as one path segment: every byte but the unreserved characters is
// percent-encoded, "/" and blanks included.
std::string escapeSegment(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (e == nullptr) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

}  // namespace

errors::Expected<Target> ParseTarget(const std::string& serverURL, const std::string& sessionID) {
  auto d = httpc::ParseDialURL(serverURL);
  if (!d) return errors::Fail("terminal: bad URL {}", text::Quote(serverURL));
  std::string path = d->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return Target{.tls = d->tls,
                .host = d->host,
                .port = d->port,
                .hostHeader = d->hostHeader,
                .path = path + "/machine/terminal/" + escapeSegment(sessionID)};
}

errors::Expected<std::unique_ptr<Conn>> Dial(const task::Context& ctx, const std::string& serverURL,
                                             const std::string& nodeToken, const std::string& sessionID,
                                             const DialOptions& opts) {
  auto t = ParseTarget(serverURL, sessionID);
  if (!t) return std::unexpected(t.error());
  netio::UpgradeRequest req;
  req.tls = t->tls;
  req.host = t->host;
  req.port = t->port;
  req.target = t->path;
  req.headers = {{"Host", t->hostHeader},
                 {"Authorization", "Bearer " + nodeToken},
                 {"Upgrade", "quillmere-terminal"},
                 {"Connection", "Upgrade"}};
  req.extraCAFile = opts.extraCAFile;
  req.connectTimeout = opts.connectTimeout;
  req.exchangeTimeout = opts.exchangeTimeout;
  req.keepAlive = 30s;
  req.maxBody = kRefusalBody;
  auto resp = netio::DialUpgrade(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 101) {
    std::string msg(text::TrimSpace(resp->body));
    return errors::Fail(errors::Error::WithPayload(
        fmt::format("terminal: the coordinator refused ({}): {}", resp->status, msg), RefusedError{resp->status, msg}));
  }
  return std::make_unique<Conn>(std::move(resp->stream), ctx.Clock());
}

Conn::Conn(std::unique_ptr<netio::Stream> stream, const clock::Clock& clk)
    : stream_(std::move(stream)), base_(task::WithClock(task::Context(), clk)) {}

Conn::~Conn() { Close(); }

void Conn::Close() { stream_->Close(); }

errors::Expected<std::size_t> Conn::fill(const task::Context& ctx, std::span<std::uint8_t> out) {
  if (rpos_ == rend_) {
    if (rbuf_.empty()) rbuf_.resize(kReadAhead);
    auto n = stream_->Read(ctx, rbuf_);
    if (!n) return std::unexpected(n.error());
    rpos_ = 0;
    rend_ = *n;
  }
  std::size_t n = std::min(out.size(), rend_ - rpos_);
  std::memcpy(out.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

errors::Expected<Frame> Conn::Read(std::chrono::nanoseconds limit) {
  task::MutexLock lock(readMu_);
  auto t = task::WithTimeout(base_, limit);
  auto f = ReadFrame([&](std::span<std::uint8_t> out) QM_REQUIRES(readMu_) { return fill(t.ctx, out); }, payload_);
  t.cancel();
  return f;
}

errors::Expected<void> Conn::writeLocked(FrameType type, std::span<const std::uint8_t> payload) {
  auto t = task::WithTimeout(base_, kWriteLimit);
  auto w = WriteFrame([&](std::span<const std::uint8_t> b) { return stream_->Write(t.ctx, b); },
                      static_cast<std::uint8_t>(type), payload);
  t.cancel();
  return w;
}

errors::Expected<void> Conn::Write(FrameType type, std::span<const std::uint8_t> payload) {
  task::MutexLock lock(writeMu_);
  return writeLocked(type, payload);
}

errors::Expected<void> Conn::WriteData(std::span<const std::uint8_t> data) {
  task::MutexLock lock(writeMu_);
  while (!data.empty()) {
    auto n = std::min(data.size(), kMaxPayload);
    if (auto w = writeLocked(FrameType::Data, data.first(n)); !w) return w;
    data = data.subspan(n);
  }
  return {};
}

}  // namespace qm::terminal
