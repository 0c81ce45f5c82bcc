// The tray's menu as plain data: what one status poll shows (icon, tooltip,
// items with their actions) and the key that decides whether the menu must
// be built again. The program turns the model into a status item; tests
// read it directly.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/corvale-tray/call.h"
#include "internal/task/context.h"

namespace qm::tray {

struct Self {
  std::string name, ipv4;
};

struct Peer {
  std::string name, ipv4, path;
  bool online = false;
  double latencyMs = 0;
  bool exitNode = false;
  std::vector<std::string> routes;
};

struct UpdateStatus {
  std::string latest, state, unsupported;
  bool available = false;
};

struct Snapshot {
  std::string backendState, error;
  bool wantRunning = false;
  std::optional<Self> self;
  std::vector<Peer> peers;
  // The routing preferences as the service sent them, unknown members kept,
  // so that a change posts them back untouched.
  Json routing = Json::object();
  std::optional<UpdateStatus> update;
  std::string routingProblem;
  std::string serverUrl;  // the coordination server

  std::string ExitNode() const;
  bool AdvertiseExitNode() const;
  bool ExitNodeStrict() const;
  bool RejectRoutes() const;
};

// Reads a status document; members not listed above are ignored.
errors::Expected<Snapshot> DecodeSnapshot(const Json& doc);

// One poll: the document, or the request's error.
struct View {
  Snapshot snap;
  std::optional<std::string> err;
};

std::string StateWords(std::string_view state);
std::string PeerLabel(const Peer& p);
// Every change of what the menu shows is in it except the routing problem
// and the peers' routes; latency changes within one 5 ms step leave it alone.
std::string Key(const View& v);

struct Action {
  enum Kind { None, Quit, OpenApp, CopyText, OpenURL, Login, Post, Route };
  Kind kind = None;
  std::string arg;  // the text to copy, the URL, the app's path, or the path to POST
  // Route: the one member of the routing preferences to change, and its new
  // value; the rest is read from the service when the item is clicked.
  std::string key;
  Json value;
};

struct Item {
  enum Kind { Normal, Check, Separator };
  Kind kind = Normal;
  std::string title, tooltip;
  bool disabled = false;
  bool checked = false;
  Action action;
  std::vector<Item> submenu;
};

enum class Icon { Colour, Grey };

struct Menu {
  Icon icon = Icon::Grey;
  std::string tooltip;
  std::vector<Item> items;
};

struct RenderEnv {
  std::string appPath;       // the desktop program to open, or empty
  std::string dashboardURL;  // the admin console; empty: the coordination server's
};

Menu Render(const View& v, const RenderEnv& env);

// What actions need from the desktop session.
struct Session {
  std::function<void(const std::string&)> copyText;
  std::function<void(const std::string&)> openURL;  // only called with http(s) links
  std::function<void(const std::string&)> openApp;
  std::function<void()> quit;
  std::function<void(const std::string&)> logf;  // one line on standard error
};

// Runs one action; failures go to the session's log as "corvale-tray: <error>".
// A routing change reads the preferences as they stand and posts them back
// with only its member changed (nothing is posted when the read fails).
void Run(const Action& a, const Endpoint& ep, const Session& s);

// The status document through the endpoint, as a view.
View Poll(const Endpoint& ep);

}  // namespace qm::tray
