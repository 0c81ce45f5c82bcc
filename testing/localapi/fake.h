// A fake local API on 127.0.0.1 with its token file: answers each
// "METHOD /path" from a table (404 "Not Found" with a plain body otherwise)
// and records every request.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/netio/http_server.h"
#include "internal/task/mutex.h"

namespace qm::testing {

struct SeenRequest {
  std::string method, path, token, contentType, body;
  int version = 11;
};

struct Canned {
  int status = 200;
  std::string body;
};

class FakeLocalAPI {
 public:
  FakeLocalAPI();
  ~FakeLocalAPI();

  std::string Host() const { return "127.0.0.1"; }
  int Port() const;
  std::string Address() const;  // host:port
  std::string TokenPath() const { return (dir_ / "localapi.token").string(); }
  void RemoveToken();

  // Answers "METHOD /path" with this status and body from now on.
  void On(const std::string& methodAndPath, int status, std::string body);
  std::vector<SeenRequest> Seen();
  void ClearSeen();

 private:
  netio::Response handle(const netio::Request& r);
  std::filesystem::path dir_;
  std::unique_ptr<netio::HTTPServer> srv_;
  task::Mutex mu_;
  std::map<std::string, Canned> routes_ QM_GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::testing
