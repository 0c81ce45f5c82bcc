#pragma once

// The web interface of the desktop app (desktop/frontend), built into the
// program: the asset server answers the window's requests from this table.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::desktop {

// One file of the interface: its path relative to the interface's root
// ("index.html", "app.css"), its MIME type for the Content-Type header, and
// its bytes (static storage, never freed).
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> bytes;

  std::string_view Text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// Every file, sorted by path.
std::span<const Asset> Assets();

// The file that a request path names: a leading "/" is ignored and "" or "/"
// is "index.html"; a query or fragment is cut. nullptr when there is none.
const Asset* FindAsset(std::string_view requestPath);

// The boundary between the page and the app as contract.js writes it down:
// the script-message handler's name, the bound operations of `App` and the
// events the page listens to, each in the file's order.
struct AppContract {
  std::string handler;
  std::vector<std::string> operations;
  std::vector<std::string> events;
};

errors::Expected<AppContract> ReadAppContract();

}  // namespace qm::desktop
