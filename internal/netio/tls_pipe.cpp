// The TLS pipe: Asio's TLS stream on one side, a socket pair on the other.
#include "internal/netio/tls_pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/netio/tcp_stream.h"
#include "internal/task/group.h"

namespace qm::netio {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Local = asio::local::stream_protocol::socket;

namespace {

struct Pipe {
  ssl::context tls{ssl::context::tls_client};
  asio::io_context io{1};  // destroyed before the TLS context
  std::unique_ptr<ssl::stream<tcp::socket>> conn;
  std::unique_ptr<Local> inner;
  // Runs io until the pipe's owner lets go of it.
  task::Group group;
  ~Pipe() {
    group.Stop();
    conn.reset();
    inner.reset();
  }
};

// Copies from one stream to the other until either fails; then ends the
// other's sending side (end) or closes both (close).
template <class From, class To, class Done>
asio::awaitable<void> copy(From& from, To& to, Done done) {
  std::array<char, 16384> buf;
  error_code ec;
  for (;;) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  done();
}

}  // namespace

errors::Expected<std::pair<int, std::shared_ptr<void>>> DialTLSPipe(const task::Context& ctx, std::string_view address,
                                                                    const TLSPipeOptions& opts) {
  DialOptions dopts;
  dopts.localIP = opts.localIP;
  auto tcpConn = TCPStream::Dial(ctx, address, dopts);
  if (!tcpConn) return errors::Fail(tcpConn.error());
  int fd = ::dup((*tcpConn)->NativeHandle());
  tcpConn->reset();
  if (fd < 0) return errors::Fail(errors::Error::FromErrno(errno, "dup"));

  auto p = std::make_shared<Pipe>();
  error_code ec;
  p->tls.set_default_verify_paths(ec);
  if (!opts.extraCAFile.empty()) {
    p->tls.load_verify_file(opts.extraCAFile, ec);
    if (ec) {
      ::close(fd);
      return errors::Fail(errors::Errorf("load {}: {}", opts.extraCAFile, ec.message()));
    }
  }
  tcp::socket sock(p->io);
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return errors::Fail(errors::Errorf("tls: {}", ec.message()));
  }
  p->conn = std::make_unique<ssl::stream<tcp::socket>>(std::move(sock), p->tls);
  auto& c = *p->conn;
  c.set_verify_mode(ssl::verify_peer);
  c.set_verify_callback(ssl::host_name_verification(opts.serverName));
  error_code addrErr;
  asio::ip::make_address(opts.serverName, addrErr);
  if (addrErr) SSL_set_tlsext_host_name(c.native_handle(), opts.serverName.c_str());

  // The handshake runs here; the context's end cuts the connection.
  {
    task::Registration reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    c.handshake(ssl::stream_base::client, ec);
  }
  if (ec) {
    if (auto err = ctx.Err()) return errors::Fail(*err);
    return errors::Fail(errors::Errorf("tls handshake: {}", ec.message()));
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errors::Fail(errors::Error::FromErrno(errno, "socketpair"));
  }
  p->inner = std::make_unique<Local>(p->io);
  p->inner->assign(asio::local::stream_protocol(), sv[0], ec);
  if (ec) {
    ::close(sv[0]);
    ::close(sv[1]);
    return errors::Fail(errors::Errorf("tls pipe: {}", ec.message()));
  }
  Pipe* raw = p.get();
  asio::co_spawn(raw->io, copy(*raw->conn, *raw->inner, [raw] {
                   error_code ignored;
                   raw->inner->shutdown(Local::shutdown_send, ignored);
                 }),
                 asio::detached);
  asio::co_spawn(raw->io, copy(*raw->inner, *raw->conn, [raw] {
                   error_code ignored;
                   raw->conn->lowest_layer().close(ignored);
                   raw->inner->close(ignored);
                 }),
                 asio::detached);
  raw->group.Go([raw](const task::Context& done) {
    auto guard = asio::make_work_guard(raw->io);
    task::Registration stop = done.OnDone([raw] { raw->io.stop(); });
    raw->io.run();
  });
  return std::pair{sv[1], std::shared_ptr<void>(p)};
}

}  // namespace qm::netio
