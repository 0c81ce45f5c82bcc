#include "desktop/remote/x11/xclipboard.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>

#include "desktop/remote/x11/xcb_util.h"
#include "internal/clock/clock.h"
#include "internal/task/group.h"
#include "internal/task/wakefd.h"

namespace qm::remote {

namespace {

constexpr auto kOwnerAnswer = std::chrono::seconds(2);
constexpr std::size_t kMaxText = 1 << 20;

using TextResult = errors::Expected<std::string>;
using SetResult = errors::Expected<void>;

}  // namespace

struct XClipboard::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, textAtom = 0, mime = 0, incr = 0, prop = 0;
  task::WakeFd wake;
  const clock::Clock& clk = clock::System();

  task::Mutex mu;
  std::deque<std::function<void()>> jobs QM_GUARDED_BY(mu);
  bool stopping QM_GUARDED_BY(mu) = false;
  task::Group worker;  // runs run()

  // The worker thread's own state.
  std::optional<std::string> owned;  // the text while this window owns the selection
  struct Read {
    std::shared_ptr<std::promise<TextResult>> done;
    clock::MonoTime deadline;
    xcb_atom_t target = 0;
    bool incremental = false;
    std::string text;
  };
  std::optional<Read> reading;

  ~Impl() {
    {
      task::MutexLock lock(mu);
      stopping = true;
    }
    poke();
    worker.Stop();
    if (c != nullptr) xcb_disconnect(c);
  }

  void poke() { wake.Wake(); }

  void post(std::function<void()> job) {
    {
      task::MutexLock lock(mu);
      jobs.push_back(std::move(job));
    }
    poke();
  }

  xcb_atom_t atom(const char* name) { return InternAtom(c, name); }

  void finish(TextResult r) {
    if (!reading) return;
    reading->done->set_value(std::move(r));
    reading.reset();
  }

  void startRead(std::shared_ptr<std::promise<TextResult>> done) {
    // The server knows the owner; a SelectionClear may still be on its way.
    auto ck = xcb_get_selection_owner(c, clipboard);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c, ck, nullptr);
    if (r == nullptr) {
      done->set_value(errors::Fail("the X connection broke"));
      return;
    }
    const xcb_window_t owner = r->owner;
    std::free(r);
    if (owner == win && owned) {
      done->set_value(*owned);
      return;
    }
    owned.reset();
    if (owner == XCB_NONE) {
      done->set_value(std::string());
      return;
    }
    reading = Read{std::move(done), clk.MonoNow() + kOwnerAnswer, utf8};
    convert(utf8);
  }

  void convert(xcb_atom_t target) {
    reading->target = target;
    xcb_delete_property(c, win, prop);
    xcb_convert_selection(c, win, clipboard, target, prop, XCB_CURRENT_TIME);
    xcb_flush(c);
  }

  // Reads and deletes the transfer property; nullopt when it is missing.
  std::optional<std::pair<xcb_atom_t, std::string>> take() {
    auto ck = xcb_get_property(c, 1, win, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxText / 4 + 1);
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, ck, nullptr);
    if (r == nullptr) return std::nullopt;
    std::optional<std::pair<xcb_atom_t, std::string>> out;
    if (r->type != XCB_ATOM_NONE) {
      const int len = xcb_get_property_value_length(r);
      out.emplace(r->type, std::string(static_cast<const char*>(xcb_get_property_value(r)), size_t(len)));
    }
    std::free(r);
    return out;
  }

  std::string asUTF8(xcb_atom_t type, std::string bytes) {
    return type == XCB_ATOM_STRING ? Latin1ToUTF8(bytes) : std::move(bytes);
  }

  void onNotify(const xcb_selection_notify_event_t* n) {
    if (!reading || n->requestor != win || n->selection != clipboard) return;
    if (n->property == XCB_NONE) {
      if (reading->target == utf8) {
        convert(XCB_ATOM_STRING);  // an older owner
      } else {
        finish(errors::Fail("the clipboard holds no text"));
      }
      return;
    }
    auto got = take();
    if (!got) {
      finish(errors::Fail("the clipboard's owner sent nothing"));
    } else if (got->first == incr) {
      reading->incremental = true;  // the deletion asked for the first piece
      xcb_flush(c);
    } else if (got->second.size() > kMaxText) {
      finish(errors::Fail("clipboard text too long"));
    } else {
      finish(asUTF8(got->first, std::move(got->second)));
    }
  }

  void onProperty(const xcb_property_notify_event_t* p) {
    if (!reading || !reading->incremental || p->window != win || p->atom != prop ||
        p->state != XCB_PROPERTY_NEW_VALUE) {
      return;
    }
    auto got = take();
    xcb_flush(c);
    if (!got) return;
    if (got->second.empty()) {
      finish(asUTF8(got->first, std::move(reading->text)));
    } else if (reading->text.size() + got->second.size() > kMaxText) {
      finish(errors::Fail("clipboard text too long"));
    } else {
      reading->text += got->second;
      reading->deadline = clk.MonoNow() + kOwnerAnswer;
    }
  }

  void onRequest(const xcb_selection_request_event_t* q) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = q->time;
    n.requestor = q->requestor;
    n.selection = q->selection;
    n.target = q->target;
    n.property = q->property != XCB_NONE ? q->property : q->target;  // obsolete requestors name none
    if (!owned || q->selection != clipboard) {
      n.property = XCB_NONE;
    } else if (q->target == targets) {
      const xcb_atom_t offered[] = {targets, utf8, mime, textAtom, XCB_ATOM_STRING};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, q->requestor, n.property, XCB_ATOM_ATOM, 32, 5, offered);
    } else if (q->target == utf8 || q->target == mime || q->target == textAtom) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, q->requestor, n.property, utf8, 8, uint32_t(owned->size()),
                          owned->data());
    } else if (q->target == XCB_ATOM_STRING) {
      const std::string latin1 = UTF8ToLatin1(*owned);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, q->requestor, n.property, XCB_ATOM_STRING, 8,
                          uint32_t(latin1.size()), latin1.data());
    } else {
      n.property = XCB_NONE;
    }
    xcb_send_event(c, 0, q->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  void set(const std::string& text, const std::shared_ptr<std::promise<SetResult>>& done) {
    xcb_set_selection_owner(c, win, clipboard, XCB_CURRENT_TIME);
    auto ck = xcb_get_selection_owner(c, clipboard);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c, ck, nullptr);
    const bool ours = r != nullptr && r->owner == win;
    std::free(r);
    if (!ours) {
      done->set_value(errors::Fail("could not take the clipboard"));
      return;
    }
    owned = text;
    done->set_value({});
  }

  void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_NOTIFY:
        onNotify(reinterpret_cast<xcb_selection_notify_event_t*>(e));
        break;
      case XCB_PROPERTY_NOTIFY:
        onProperty(reinterpret_cast<xcb_property_notify_event_t*>(e));
        break;
      case XCB_SELECTION_REQUEST:
        onRequest(reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_CLEAR:
        owned.reset();
        break;
      default:
        break;
    }
  }

  void run() {
    while (true) {
      std::deque<std::function<void()>> todo;
      {
        task::MutexLock lock(mu);
        if (stopping) break;
        todo.swap(jobs);
      }
      for (auto& job : todo) job();
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        handle(e);
        std::free(e);
      }
      // A broken connection answers every read at once; the thread waits for
      // its end on the wake-up descriptor alone.
      const bool broken = xcb_connection_has_error(c) != 0;
      if (broken) finish(errors::Fail("the X connection broke"));
      int timeout = -1;
      if (reading) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(reading->deadline - clk.MonoNow());
        timeout = int(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
      poll(fds, broken ? 1 : 2, broken ? -1 : timeout);
      if (fds[0].revents & POLLIN) wake.Drain();
      if (reading && clk.MonoNow() >= reading->deadline) finish(errors::Fail("the clipboard's owner did not answer"));
    }
    finish(errors::Fail("clipboard closed"));
  }
};

errors::Expected<std::unique_ptr<XClipboard>> XClipboard::Open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  auto conn = ConnectXcb(display);
  if (!conn) return std::unexpected(conn.error());
  impl->c = conn->c;
  const xcb_screen_t* screen = conn->screen;
  impl->win = xcb_generate_id(impl->c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(impl->c, XCB_COPY_FROM_PARENT, impl->win, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  impl->clipboard = impl->atom("CLIPBOARD");
  impl->targets = impl->atom("TARGETS");
  impl->utf8 = impl->atom("UTF8_STRING");
  impl->textAtom = impl->atom("TEXT");
  impl->mime = impl->atom("text/plain;charset=utf-8");
  impl->incr = impl->atom("INCR");
  impl->prop = impl->atom("QUILLMERE_CLIPBOARD");
  auto wake = task::WakeFd::Open();
  if (!wake) return std::unexpected(wake.error());
  impl->wake = std::move(*wake);
  Impl* raw = impl.get();
  impl->worker.Go([raw](const task::Context&) { raw->run(); });
  return std::unique_ptr<XClipboard>(new XClipboard(std::move(impl)));
}

XClipboard::XClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XClipboard::~XClipboard() = default;

errors::Expected<std::string> XClipboard::Text() {
  auto done = std::make_shared<std::promise<TextResult>>();
  auto result = done->get_future();
  Impl* x = impl_.get();
  x->post([x, done] {
    if (x->reading) {
      done->set_value(errors::Fail("the clipboard is being read"));
      return;
    }
    x->startRead(done);
  });
  return result.get();
}

errors::Expected<void> XClipboard::SetText(const std::string& text) {
  auto done = std::make_shared<std::promise<SetResult>>();
  auto result = done->get_future();
  Impl* x = impl_.get();
  x->post([x, text, done] { x->set(text, done); });
  return result.get();
}

}  // namespace qm::remote
