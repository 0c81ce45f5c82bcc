// The upgrade client: TCP from tcp_stream, TLS through OpenSSL over memory
// BIOs (so the same blocking, context-aware Stream carries it), and the
// response head parsed by Beast's HTTP parser (no Asio I/O here).
#include "internal/netio/upgrade_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstring>

#include "internal/netio/tcp_stream.h"
#include "internal/task/mutex.h"

namespace qm::netio {

namespace http = boost::beast::http;

namespace {

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Bytes that arrived behind the response head, delivered before the rest of
// the inner stream.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, std::string pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}

  errors::Expected<std::size_t> Read(const task::Context& ctx, std::span<std::uint8_t> buf) override {
    if (off_ < pending_.size() && !buf.empty()) {
      std::size_t n = std::min(buf.size(), pending_.size() - off_);
      std::memcpy(buf.data(), pending_.data() + off_, n);
      off_ += n;
      if (off_ == pending_.size()) {
        pending_.clear();
        pending_.shrink_to_fit();
        off_ = 0;
      }
      return n;
    }
    return inner_->Read(ctx, buf);
  }
  errors::Expected<void> Write(const task::Context& ctx, std::span<const std::uint8_t> data) override {
    return inner_->Write(ctx, data);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string pending_;
  std::size_t off_ = 0;
};

// TLS client over another Stream. One reader and one writer may work at
// the same time: every call into the SSL object holds mu_, and only writers
// move the ciphertext it produces to the inner stream, under wmu_, so that
// records leave in the order OpenSSL made them. A reader never sends: the
// writer's records may be waiting in the same buffer, and a reader blocked
// on a full socket could no longer drain the other direction, which the
// peer may be waiting on. What a read produces (a key update's answer)
// leaves with the next write, as TLS allows.
class TLSStream final : public Stream {
 public:
  ~TLSStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees both BIOs
  }

  static errors::Expected<std::unique_ptr<TLSStream>> Handshake(const task::Context& ctx,
                                                                std::unique_ptr<Stream> inner,
                                                                const UpgradeRequest& req) {
    std::unique_ptr<TLSStream> t(new TLSStream(std::move(inner)));
    if (auto r = t->setup(req); !r) return errors::Fail(r.error());
    for (;;) {
      int r;
      int err;
      {
        task::MutexLock lock(t->mu_);
        ERR_clear_error();
        r = SSL_do_handshake(t->ssl_);
        err = SSL_get_error(t->ssl_, r);
      }
      if (auto f = t->flush(ctx); !f) return errors::Fail(f.error());
      if (r == 1) return t;
      if (err != SSL_ERROR_WANT_READ) {
        long vr = SSL_get_verify_result(t->ssl_);
        if (vr != X509_V_OK) {
          return errors::Fail("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
        }
        return errors::Fail("tls handshake: {}", sslErrorText());
      }
      if (auto f = t->fill(ctx); !f) return errors::Fail(f.error());
    }
  }

  errors::Expected<std::size_t> Read(const task::Context& ctx, std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      std::size_t n = 0;
      int r;
      int err;
      {
        task::MutexLock lock(mu_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        err = SSL_get_error(ssl_, r);
      }
      if (r == 1) return n;
      if (err == SSL_ERROR_ZERO_RETURN) return errors::Fail(EndOfStream);
      if (err != SSL_ERROR_WANT_READ) return errors::Fail("tls read: {}", sslErrorText());
      if (auto f = fill(ctx); !f) return errors::Fail(f.error());
    }
  }

  errors::Expected<void> Write(const task::Context& ctx, std::span<const std::uint8_t> data) override {
    if (data.empty()) return {};
    {
      task::MutexLock lock(mu_);
      ERR_clear_error();
      std::size_t n = 0;
      // The write BIO grows as needed, so the whole buffer is taken at once.
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1 || n != data.size()) {
        return errors::Fail("tls write: {}", sslErrorText());
      }
    }
    return flush(ctx);
  }

  void Close() override { inner_->Close(); }

 private:
  explicit TLSStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  errors::Expected<void> setup(const UpgradeRequest& req) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!sctx) return errors::Fail("tls: {}", sslErrorText());
    SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(sctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) return errors::Fail("tls: system roots: {}", sslErrorText());
    if (!req.extraCAFile.empty() &&
        SSL_CTX_load_verify_locations(sctx.get(), req.extraCAFile.c_str(), nullptr) != 1) {
      return errors::Fail("tls: load CA file {}: {}", req.extraCAFile, sslErrorText());
    }
    ssl_ = SSL_new(sctx.get());  // holds its own reference to the context
    if (ssl_ == nullptr) return errors::Fail("tls: {}", sslErrorText());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
      BIO_free(rbio);
      BIO_free(wbio);
      return errors::Fail("tls: {}", sslErrorText());
    }
    BIO_set_mem_eof_return(rbio, -1);  // an empty read BIO means "want more", not end
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_connect_state(ssl_);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn - 1);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, req.host.c_str()) != 1) {
      // A name, not an address literal: send it as the server name and
      // require it in the certificate.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, req.host.c_str(), req.host.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl_, req.host.c_str()) != 1) {
        return errors::Fail("tls: bad server name {}", req.host);
      }
    }
    return {};
  }

  // Moves everything OpenSSL wrote into the inner stream (for the handshake
  // and writers only).
  errors::Expected<void> flush(const task::Context& ctx) {
    task::MutexLock wlock(wmu_);
    for (;;) {
      std::string out = takePending();
      if (out.empty()) return {};
      auto w = inner_->Write(ctx, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
      if (!w) return w;
    }
  }

  std::string takePending() {
    task::MutexLock lock(mu_);
    char* p = nullptr;
    long n = BIO_get_mem_data(wbio_, &p);
    if (n <= 0) return {};
    std::string out(p, static_cast<std::size_t>(n));
    (void)BIO_reset(wbio_);
    return out;
  }

  // Reads more ciphertext from the inner stream for OpenSSL.
  errors::Expected<void> fill(const task::Context& ctx) {
    std::uint8_t buf[16384];
    auto n = inner_->Read(ctx, buf);
    if (!n) return errors::Fail(n.error());
    task::MutexLock lock(mu_);
    if (BIO_write(rbio_, buf, static_cast<int>(*n)) != static_cast<int>(*n)) {
      return errors::Fail("tls: {}", sslErrorText());
    }
    return {};
  }

  std::unique_ptr<Stream> inner_;
  task::Mutex mu_;   // the SSL object and its BIOs
  task::Mutex wmu_ QM_ACQUIRED_BEFORE(mu_);  // order of records towards the inner stream
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

std::string requestHead(const UpgradeRequest& req) {
  std::string s = fmt::format("GET {} HTTP/1.1\r\n", req.target);
  for (const auto& [k, v] : req.headers) s += fmt::format("{}: {}\r\n", k, v);
  s += "\r\n";
  return s;
}

bool validHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

std::string UpgradeResponse::StatusText() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

errors::Expected<UpgradeResponse> DialUpgrade(const task::Context& ctx, const UpgradeRequest& req) {
  // Header injection through the target or a header would change the request.
  if (!validHeaderText(req.target) || req.target.find(' ') != std::string::npos) {
    return errors::Fail("upgrade: bad request target {}", req.target);
  }
  for (const auto& [k, v] : req.headers) {
    if (!validHeaderText(k) || !validHeaderText(v) || k.find(':') != std::string::npos) {
      return errors::Fail("upgrade: bad header {}", k);
    }
  }

  const auto start = ctx.MonoNow();
  DialOptions dopts;
  dopts.connectTimeout = req.connectTimeout;
  dopts.keepAlive = req.keepAlive;
  auto tcp = TCPStream::Dial(ctx, JoinHostPort(req.host, std::to_string(req.port)), dopts);
  if (!tcp) return errors::Fail(tcp.error());
  UpgradeResponse resp;
  if (auto ap = netaddr::AddrPort::Parse((*tcp)->RemoteAddress())) {
    resp.remote = netaddr::AddrPort(ap->addr().Unmap(), ap->port());
  }
  std::unique_ptr<Stream> s = std::move(*tcp);
  if (req.tls) {
    std::optional<task::WithCancelResult> limited;
    if (req.exchangeTimeout.count() > 0 && req.connectTimeout.count() > 0) {
      limited = task::WithDeadline(ctx, start + req.connectTimeout);
    }
    auto t = TLSStream::Handshake(limited ? limited->ctx : ctx, std::move(s), req);
    if (limited) limited->cancel();
    if (!t) return errors::Fail(t.error());  // the TCP stream went with it
    s = std::move(*t);
  }
  std::optional<task::WithCancelResult> exchange;
  if (req.exchangeTimeout.count() > 0) exchange = task::WithTimeout(ctx, req.exchangeTimeout);
  const task::Context& xctx = exchange ? exchange->ctx : ctx;
  // Ends the exchange's timer on every way out.
  std::shared_ptr<void> endExchange(nullptr, [&exchange](void*) {
    if (exchange) exchange->cancel();
  });
  auto fail = [&](const errors::Error& e) {
    s->Close();
    return errors::Fail(e);
  };

  std::string head = requestHead(req);
  if (auto w = s->Write(xctx, std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())); !w) {
    return fail(w.error());
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  std::string buf;  // received bytes not yet taken by the parser
  std::uint8_t chunk[4096];
  bool eof = false;
  auto readMore = [&]() -> errors::Expected<void> {
    auto n = s->Read(xctx, chunk);
    if (!n) {
      if (n.error().Is(EndOfStream)) {
        eof = true;
        return {};
      }
      return errors::Fail(n.error());
    }
    buf.append(reinterpret_cast<const char*>(chunk), *n);
    return {};
  };
  auto feed = [&]() -> errors::Expected<void> {
    boost::system::error_code ec;
    if (eof) {
      parser.put_eof(ec);
    } else {
      std::size_t used = parser.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
    }
    if (ec && ec != http::error::need_more) return errors::Fail("upgrade: malformed HTTP response: {}", ec.message());
    return {};
  };

  while (!parser.is_header_done()) {
    if (eof) return fail(errors::Errorf("upgrade: malformed HTTP response: {}", EndOfStream.message()));
    if (auto r = readMore(); !r) return fail(r.error());
    if (auto r = feed(); !r) return fail(r.error());
  }
  const auto& msg = parser.get();
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  if (resp.status == 101) {
    resp.stream = std::make_unique<PrefixedStream>(std::move(s), std::move(buf));
    return resp;
  }
  // Any other answer: keep up to maxBody bytes of its body, then close.
  while (!parser.is_done() && !eof && parser.get().body().size() < req.maxBody) {
    if (auto r = readMore(); !r) break;
    if (auto r = feed(); !r) break;
  }
  resp.body = parser.get().body().substr(0, req.maxBody);
  s->Close();
  return resp;
}

}  // namespace qm::netio
