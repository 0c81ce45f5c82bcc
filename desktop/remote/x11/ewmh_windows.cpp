#include "desktop/remote/x11/ewmh_windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "desktop/remote/x11/xcb_util.h"

namespace qm::remote {

struct EwmhWindows::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t clientList = 0, clientListStacking = 0, wmName = 0, utf8 = 0, wmPid = 0, windowType = 0,
             typeNormal = 0, typeDialog = 0, wmState = 0, stateHidden = 0, activeWindow = 0, wmCheck = 0;

  ~Impl() {
    if (c != nullptr) xcb_disconnect(c);
  }

  // Errors of requests without a reply queue up as events; nothing else
  // does on this connection.
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  }

  xcb_atom_t atom(const char* name) { return InternAtom(c, name); }

  // A property's bytes (at most 1 MiB) and type; nullopt when the window or
  // the property is missing.
  struct Prop {
    xcb_atom_t type = 0;
    uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Prop> prop(xcb_window_t w, xcb_atom_t name, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    auto ck = xcb_get_property(c, 0, w, name, type, 0, 1 << 18);
    xcb_generic_error_t* err = nullptr;
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, ck, &err);
    std::free(err);
    if (r == nullptr) return std::nullopt;
    std::optional<Prop> out;
    if (r->type != XCB_ATOM_NONE) {
      const int len = xcb_get_property_value_length(r);
      out = Prop{r->type, r->format, std::string(static_cast<const char*>(xcb_get_property_value(r)), size_t(len))};
    }
    std::free(r);
    return out;
  }

  std::vector<uint32_t> prop32(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    auto p = prop(w, name, type);
    std::vector<uint32_t> out;
    if (!p || p->format != 32) return out;
    out.resize(p->bytes.size() / 4);
    std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
    return out;
  }

  std::optional<std::vector<uint32_t>> clients() {
    if (auto p = prop(root, clientListStacking, XCB_ATOM_WINDOW)) {
      auto list = prop32(root, clientListStacking, XCB_ATOM_WINDOW);
      std::reverse(list.begin(), list.end());  // listed bottom to top
      return list;
    }
    if (prop(root, clientList, XCB_ATOM_WINDOW)) return prop32(root, clientList, XCB_ATOM_WINDOW);
    return std::nullopt;
  }

  std::optional<WindowInfo> info(xcb_window_t w) {
    auto gck = xcb_get_geometry(c, w);
    auto ack = xcb_get_window_attributes(c, w);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, gck, nullptr);
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, ack, nullptr);
    const bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::optional<WindowInfo> out;
    if (g != nullptr && viewable) {
      WindowInfo wi;
      wi.id = w;
      wi.w = g->width;
      wi.h = g->height;
      if (auto name = prop(w, wmName, utf8)) {
        wi.title = name->bytes;
      } else if (auto old = prop(w, XCB_ATOM_WM_NAME)) {
        wi.title = old->type == utf8 ? old->bytes : Latin1ToUTF8(old->bytes);
      }
      if (auto cls = prop(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // "instance\0class\0": the class names the application.
        std::string_view b = cls->bytes;
        if (const auto nul = b.find('\0'); nul != std::string_view::npos) {
          std::string_view name = b.substr(nul + 1);
          wi.app = Latin1ToUTF8(name.substr(0, name.find('\0')));
        }
      }
      if (auto pid = prop32(w, wmPid, XCB_ATOM_CARDINAL); !pid.empty()) wi.pid = pid[0];
      auto types = prop32(w, windowType, XCB_ATOM_ATOM);
      wi.layer = types.empty() || types[0] == typeNormal || types[0] == typeDialog ? 0 : 1;
      auto states = prop32(w, wmState, XCB_ATOM_ATOM);
      if (std::find(states.begin(), states.end(), stateHidden) == states.end()) out = wi;
    }
    std::free(g);
    std::free(a);
    return out;
  }
};

errors::Expected<std::unique_ptr<EwmhWindows>> EwmhWindows::Open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  auto conn = ConnectXcb(display);
  if (!conn) return std::unexpected(conn.error());
  impl->c = conn->c;
  const xcb_screen_t* screen = conn->screen;
  impl->root = screen->root;
  impl->clientList = impl->atom("_NET_CLIENT_LIST");
  impl->clientListStacking = impl->atom("_NET_CLIENT_LIST_STACKING");
  impl->wmName = impl->atom("_NET_WM_NAME");
  impl->utf8 = impl->atom("UTF8_STRING");
  impl->wmPid = impl->atom("_NET_WM_PID");
  impl->windowType = impl->atom("_NET_WM_WINDOW_TYPE");
  impl->typeNormal = impl->atom("_NET_WM_WINDOW_TYPE_NORMAL");
  impl->typeDialog = impl->atom("_NET_WM_WINDOW_TYPE_DIALOG");
  impl->wmState = impl->atom("_NET_WM_STATE");
  impl->stateHidden = impl->atom("_NET_WM_STATE_HIDDEN");
  impl->activeWindow = impl->atom("_NET_ACTIVE_WINDOW");
  impl->wmCheck = impl->atom("_NET_SUPPORTING_WM_CHECK");
  return std::unique_ptr<EwmhWindows>(new EwmhWindows(std::move(impl)));
}

EwmhWindows::EwmhWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EwmhWindows::~EwmhWindows() = default;

errors::Expected<std::vector<WindowInfo>> EwmhWindows::Windows() {
  task::MutexLock lock(mu_);
  auto ids = impl_->clients();
  if (!ids) return errors::Fail("no window manager lists the windows");
  std::vector<WindowInfo> out;
  for (uint32_t w : *ids) {
    if (auto wi = impl_->info(w)) out.push_back(std::move(*wi));
  }
  impl_->drain();
  if (xcb_connection_has_error(impl_->c)) return errors::Fail("the X connection broke");
  return out;
}

bool EwmhWindows::Focus(uint64_t id) {
  task::MutexLock lock(mu_);
  Impl& x = *impl_;
  auto ids = x.clients();
  if (!ids || id > UINT32_MAX || std::find(ids->begin(), ids->end(), uint32_t(id)) == ids->end()) return false;
  const auto w = xcb_window_t(id);
  if (x.prop(x.root, x.wmCheck, XCB_ATOM_WINDOW)) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = x.activeWindow;
    ev.data.data32[0] = 2;  // on the user's behalf, as a pager asks
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x.c, 0, x.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x.c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(x.c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  }
  // The round trip makes sure the request went out (and its errors came back
  // to it rather than to nobody).
  auto ck = xcb_get_input_focus(x.c);
  std::free(xcb_get_input_focus_reply(x.c, ck, nullptr));
  x.drain();
  return true;
}

}  // namespace qm::remote
