#include "internal/boot/boot.h"

#include <sys/stat.h>

#include <cctype>

#include "internal/text/text.h"

namespace qm::boot {

#ifdef __APPLE__
const std::string_view kNoChoice =
    "this machine doesn't let us choose what it starts next (it needs UEFI, on Windows or Linux)";
#else
const std::string_view kNoChoice =
    "this machine doesn't let us choose what it starts next (it doesn't start through UEFI)";
#endif

namespace {

bool hexID(std::string_view id) {
  bool hex = id.size() == 4;
  for (char c : id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  return hex;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<Entry> ParseEfibootmgr(std::string_view out) {
  std::string current;
  std::vector<Entry> entries;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.starts_with("BootCurrent:")) {
      current = upper(text::TrimSpace(line.substr(12)));
      continue;
    }
    // "Boot0003* Windows Boot Manager" (newer versions add a tab and the
    // device path); inactive entries have a blank in place of the star.
    if (line.size() < 9 || !line.starts_with("Boot") || !hexID(line.substr(4, 4))) continue;
    if (line[8] != '*' && line[8] != ' ') continue;
    std::string_view name = line.substr(9);
    name = name.substr(0, name.find('\t'));
    entries.push_back(Entry{.id = upper(line.substr(4, 4)), .name = std::string(text::TrimSpace(name))});
  }
  for (auto& e : entries) e.current = !current.empty() && e.id == current;
  return entries;
}

Firmware::Firmware(std::shared_ptr<command::Runner> runner, std::string root)
    : runner_(runner ? std::move(runner) : std::make_shared<command::ExecRunner>()), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

errors::Expected<std::vector<Entry>> Firmware::List() const {
#ifdef __APPLE__
  return errors::Fail("{}", kNoChoice);
#else
  struct stat sb{};
  std::string efi = (root_ == "/" ? std::string() : root_) + "/sys/firmware/efi";
  if (::stat(efi.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return errors::Fail("{}", kNoChoice);
  auto r = runner_->Run(task::Context(), {"efibootmgr"}, command::Options{.extraEnv = {"LC_ALL=C"}});
  if (!r) {
    const auto* exit = r.error().As<command::ExitError>();
    if (exit == nullptr || (exit->exitCode <= 0 && exit->signal == 0)) {  // never started
      return errors::Fail("choosing what this machine starts next needs efibootmgr (`apt install efibootmgr`)");
    }
    return errors::Fail(errors::Wrap(r.error(), "read the boot entries"));
  }
  return ParseEfibootmgr(r->out);
#endif
}

errors::Expected<void> Firmware::SetNext(std::string_view id) const {
  if (!hexID(id)) return errors::Fail("{} isn't a boot entry", text::Quote(id));
  auto entries = List();
  if (!entries) return std::unexpected(entries.error());
  const std::string want = upper(id);
  bool known = false;
  for (const auto& e : *entries) known = known || e.id == want;
  if (!known) return errors::Fail("{} isn't a boot entry", text::Quote(id));
  auto r = runner_->Run(task::Context(), {"efibootmgr", "--bootnext", want}, command::Options{.mergeStderr = true});
  if (!r) return errors::Fail(errors::Wrap(r.error(), "choose the next boot"));
  return {};
}

errors::Expected<std::vector<Entry>> List() { return Firmware().List(); }
errors::Expected<void> SetNext(std::string_view id) { return Firmware().SetNext(id); }

}  // namespace qm::boot
