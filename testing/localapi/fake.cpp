#include "testing/localapi/fake.h"

#include <cstdlib>
#include <fstream>

namespace qm::testing {

FakeLocalAPI::FakeLocalAPI() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "localapi-XXXXXX").string();
  if (char* d = ::mkdtemp(tmpl.data())) dir_ = d;
  std::ofstream(TokenPath()) << "  tok-123\n";
  // Bodies as large as the service takes (a clipboard image of 2 MiB).
  netio::ServerOptions so;
  so.maxBodyBytes = 4 << 20;
  auto s = netio::HTTPServer::Listen(
      "127.0.0.1:0", [this](const task::Context&, const netio::Request& r) { return handle(r); }, so);
  if (s) srv_ = std::move(*s);
}

FakeLocalAPI::~FakeLocalAPI() {
  if (srv_) srv_->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeLocalAPI::Address() const { return srv_ ? srv_->Address() : ""; }

int FakeLocalAPI::Port() const {
  auto a = Address();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

void FakeLocalAPI::RemoveToken() { std::filesystem::remove(TokenPath()); }

void FakeLocalAPI::On(const std::string& methodAndPath, int status, std::string body) {
  task::MutexLock l(mu_);
  routes_[methodAndPath] = Canned{status, std::move(body)};
}

std::vector<SeenRequest> FakeLocalAPI::Seen() {
  task::MutexLock l(mu_);
  return seen_;
}

void FakeLocalAPI::ClearSeen() {
  task::MutexLock l(mu_);
  seen_.clear();
}

netio::Response FakeLocalAPI::handle(const netio::Request& r) {
  std::string path(r.Path());
  Canned c{404, "404 page not found\n"};
  {
    task::MutexLock l(mu_);
    seen_.push_back({r.method, std::string(r.target), std::string(r.Get("X-Corvale-Token")),
                     std::string(r.Get("Content-Type")), r.body, r.version});
    if (auto it = routes_.find(r.method + " " + path); it != routes_.end()) c = it->second;
  }
  netio::Response resp(c.status);
  resp.body = c.body;
  if (!c.body.empty() && (c.body[0] == '{' || c.body[0] == '[')) resp.Set("Content-Type", "application/json");
  return resp;
}

}  // namespace qm::testing
