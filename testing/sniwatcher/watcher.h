// A StatusNotifierWatcher for tests: it owns org.kde.StatusNotifierWatcher
// on a session bus of the test's own (started with dbus-daemon), so that a
// status item registers with it as with a desktop's panel, and it reads the
// items' menus and clicks their entries as the panel would, through
// com.canonical.dbusmenu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::sniwatcher {

// One entry of an item's menu as the panel sees it.
struct MenuItem {
  int id = 0;
  std::string label;  // mnemonic underscores removed
  bool enabled = true;
  bool visible = true;
  std::string type;       // "separator", or empty for a plain entry
  int toggleState = -1;   // checkboxes: 0 or 1
  std::vector<MenuItem> children;
};

// The entry with this label anywhere in the tree; null when there is none.
const MenuItem* Find(const std::vector<MenuItem>& items, const std::string& label);

class Watcher {
 public:
  // Connects to the bus at address ("unix:path=...") and takes the
  // watcher's name there.
  static errors::Expected<std::unique_ptr<Watcher>> Start(const std::string& address);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The registered items, as "<bus name><object path>", in order.
  std::vector<std::string> Items();
  // A text property of an item's org.kde.StatusNotifierItem ("Title",
  // "Status", "IconName"...).
  errors::Expected<std::string> Property(const std::string& item, const std::string& name);
  // The item's whole menu.
  errors::Expected<std::vector<MenuItem>> Menu(const std::string& item);
  // Sends the "clicked" event to the menu entry with this id.
  errors::Expected<void> Click(const std::string& item, int id);

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::sniwatcher
