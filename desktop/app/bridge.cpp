#include "desktop/app/bridge.h"

#include <cstdlib>

namespace qm::desktop::bridge {

void Table::Add(std::string_view name, Handler h) {
  auto [it, added] = ops_.emplace(std::string(name), std::move(h));
  (void)it;
  if (!added) std::abort();  // an operation is added by one area only
}

const Handler* Table::Find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : ops_) out.push_back(name);
  return out;
}

}  // namespace qm::desktop::bridge
