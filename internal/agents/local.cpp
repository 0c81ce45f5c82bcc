#include "internal/agents/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace qm::agents {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string noDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool matches(const std::string& want, const client::Peer& p) {
  if (want == p.ipv4) return true;
  if (want == lower(p.name)) return true;
  if (!p.fqdn.empty() && want == noDot(lower(p.fqdn))) return true;
  return !p.hostname.empty() && want == lower(p.hostname);
}

}  // namespace

errors::Expected<Target> FindOwn(std::string_view name, const client::Status& status) {
  std::string want = lower(noDot(std::string(text::TrimSpace(name))));
  if (want.empty() || want == "localhost" || want == "this") return Target{status.self, true};
  if (matches(want, status.self)) return Target{status.self, true};
  for (const auto& p : status.peers) {
    if (!matches(want, p)) continue;
    if (!status.self.user.empty() && lower(status.self.user) == lower(p.user)) return Target{p, false};
    return errors::Fail(
        "agents work only on your own machines here; use the dashboard's agent connection for others");
  }
  return errors::Fail("no machine called {}; list_machines shows yours", text::Quote(name));
}

void AppendAudit(const std::string& path, const AuditLine& line, std::int64_t maxBytes) {
  auto text = jsonx::Marshal(line);
  if (!text) return;
  struct stat sb{};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > maxBytes) (void)::rename(path.c_str(), (path + ".1").c_str());
  int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return;
  *text += '\n';
  [[maybe_unused]] auto n = ::write(f, text->data(), text->size());
  ::close(f);
}

}  // namespace qm::agents
