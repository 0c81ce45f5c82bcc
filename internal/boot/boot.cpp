#include "internal/boot/boot.h"

#include <cctype>

#include "internal/text/text.h"

namespace qm::boot {

errors::Expected<std::vector<Entry>> List() {
  return errors::Fail("this machine doesn't let us choose what it starts next (it needs UEFI, on Windows or Linux)");
}

errors::Expected<void> SetNext(std::string_view id) {
  bool hex = id.size() == 4;
  for (char c : id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return errors::Fail("{} isn't a boot entry", text::Quote(id));
  auto l = List();
  if (!l) return std::unexpected(l.error());
  return {};
}

}  // namespace qm::boot
