// For tests: a one-connection TCP server that answers any request with a
// fixed head and the start of a body it never finishes, then holds the
// connection open until it is destroyed. Shows whether a client reads a body
// it does not need.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace qm::netio {

class StallServer {
 public:
  explicit StallServer(std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\npartial")
      : head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this, done = release_.get_future()] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
      [[maybe_unused]] auto w = ::write(c, head_.data(), head_.size());
      done.wait();
      ::close(c);
    });
  }
  ~StallServer() {
    release_.set_value();
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept that never got a client
    t_.join();
    ::close(fd_);
  }
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;

  int port() const { return port_; }

 private:
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::promise<void> release_;
  std::thread t_;
};

}  // namespace qm::netio
