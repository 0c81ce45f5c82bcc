// The XML readers of UPnP, over expat. Documents are read as ISO-8859-1
// whatever they declare, so any declared character set is accepted and
// every byte is taken as one character (the values used are ASCII). A stray
// '&' or an entity the parser does not know reads as literal text.
#include <expat.h>

#include <algorithm>
#include <memory>

#include "internal/portmapper/impl.h"

namespace qm::portmapper {

namespace {

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == n.npos ? n : n.substr(colon + 1);
}

struct parserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using parserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserDeleter>;

parserPtr newParser() {
  // The encoding given here overrides the document's declaration.
  return parserPtr(XML_ParserCreate("ISO-8859-1"));
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the reference that starts at s[0] ('&'), when the parser
// takes it: one of the five predefined entities or a character reference
// to a character XML allows; 0 otherwise.
std::size_t knownReference(std::string_view s) {
  for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (s.starts_with(e)) return e.size();
  }
  if (!s.starts_with("&#")) return 0;
  bool hex = s.size() > 2 && s[2] == 'x';
  const std::size_t first = hex ? 3 : 2;
  std::size_t i = first;
  std::uint32_t v = 0;
  for (; i < s.size() && (hex ? isHexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9')); i++) {
    const int c = s[i];
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (v > 0x10FFFF) return 0;  // beyond any character
  }
  if (i == first || i == s.size() || s[i] != ';') return 0;
  bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
                 (v >= 0x10000 && v <= 0x10FFFF);
  return allowed ? i + 1 : 0;
}

// Routers write names as they were typed ("Smith & Sons", "Router&reg;"):
// every '&' that does not start a reference the parser knows becomes
// "&amp;", so such a name reads as its literal text instead of ending the
// document (also a reference to an entity that a document type declaration
// declares: descriptions declare none). Comments, CDATA sections,
// processing instructions and the document type declaration are copied as
// they are.
std::string escapeStrayAmpersands(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t i = 0;
  auto copyThrough = [&](std::string_view end) {
    auto e = xml.find(end, i);
    std::size_t to = e == xml.npos ? xml.size() : e + end.size();
    out.append(xml.substr(i, to - i));
    i = to;
  };
  while (i < xml.size()) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      copyThrough("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      copyThrough("]]>");
    } else if (rest.starts_with("<?")) {
      copyThrough("?>");
    } else if (rest.starts_with("<!DOCTYPE")) {
      copyThrough(rest.find('[') < rest.find('>') ? "]>" : ">");
    } else if (rest[0] == '&') {
      std::size_t n = knownReference(rest);
      out.append(n > 0 ? rest.substr(0, n) : std::string_view("&amp;"));
      i += n > 0 ? n : 1;
    } else {
      std::size_t next = std::min(xml.find_first_of("<&", i + 1), xml.size());
      out.append(xml.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

// Feeds the whole text, made lenient; the error text of the first failure,
// if any.
std::optional<std::string> feed(XML_Parser p, std::string_view raw) {
  const std::string lenient = escapeStrayAmpersands(raw);
  std::string_view xml = lenient;
  // Parse in pieces so that a huge document never needs an int length.
  constexpr std::size_t kPiece = 64 << 10;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kPiece, xml.size() - at);
    bool last = at + n == xml.size();
    if (XML_Parse(p, xml.data() + at, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) {
      return fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p),
                         XML_ErrorString(XML_GetErrorCode(p)));
    }
    at += n;
  } while (at < xml.size());
  return std::nullopt;
}

struct valuesState {
  std::map<std::string, std::string> out;
  std::string text;
};

// The description walk: a stack of what each open element is.
struct descState {
  enum class Kind { other, root, urlBase, device, serviceList, service, serviceField, deviceList };
  struct Frame {
    Kind kind;
    upnpDevice* dev = nullptr;                 // device, serviceList, deviceList
    upnpDevice::Service* svc = nullptr;        // service, serviceField
    std::string* field = nullptr;              // urlBase, serviceField
    int depth = 0;                             // of a device: 0 for the root device
  };
  upnpRoot root;
  bool sawDevice = false;
  std::vector<Frame> stack;
  std::string text;
};

void descStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto& s = *static_cast<descState*>(ud);
  std::string_view n = localName(name);
  using K = descState::Kind;
  s.text.clear();
  if (s.stack.empty()) {
    s.stack.push_back({.kind = K::root});
    return;
  }
  const auto& top = s.stack.back();
  descState::Frame f{.kind = K::other};
  switch (top.kind) {
    case K::root:
      if (n == "URLBase") {
        f = {.kind = K::urlBase, .field = &s.root.URLBase, .depth = 0};
      } else if (n == "device" && !s.sawDevice) {
        s.sawDevice = true;
        f = {.kind = K::device, .dev = &s.root.Device, .depth = 0};
      }
      break;
    case K::device:
      if (n == "serviceList") f = {.kind = K::serviceList, .dev = top.dev, .depth = top.depth};
      if (n == "deviceList" && top.depth < kMaxDeviceDepth) {
        f = {.kind = K::deviceList, .dev = top.dev, .depth = top.depth};
      }
      break;
    case K::serviceList:
      if (n == "service") {
        top.dev->Services.emplace_back();
        f = {.kind = K::service, .dev = top.dev, .svc = &top.dev->Services.back(), .depth = top.depth};
      }
      break;
    case K::service:
      if (n == "serviceType") f = {.kind = K::serviceField, .svc = top.svc, .field = &top.svc->serviceType, .depth = 0};
      if (n == "controlURL") f = {.kind = K::serviceField, .svc = top.svc, .field = &top.svc->controlURL, .depth = 0};
      break;
    case K::deviceList:
      if (n == "device") {
        top.dev->Devices.emplace_back();
        f = {.kind = K::device, .dev = &top.dev->Devices.back(), .depth = top.depth + 1};
      }
      break;
    default: break;
  }
  s.stack.push_back(f);
}

void descEnd(void* ud, const XML_Char*) {
  auto& s = *static_cast<descState*>(ud);
  if (s.stack.empty()) return;
  auto f = s.stack.back();
  s.stack.pop_back();
  if (f.field != nullptr) *f.field = s.text;
  s.text.clear();
}

void descText(void* ud, const XML_Char* t, int len) {
  auto& s = *static_cast<descState*>(ud);
  // Bounded by the input, which the caller limits.
  s.text.append(t, static_cast<std::size_t>(len));
}

}  // namespace

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == s.npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::map<std::string, std::string> xmlValues(std::string_view xml) {
  valuesState st;
  auto p = newParser();
  if (!p) return {};
  XML_SetUserData(p.get(), &st);
  XML_SetElementHandler(
      p.get(),
      [](void* ud, const XML_Char*, const XML_Char**) { static_cast<valuesState*>(ud)->text.clear(); },
      [](void* ud, const XML_Char* name) {
        auto& s = *static_cast<valuesState*>(ud);
        std::string v = trim(s.text);
        if (!v.empty()) s.out[std::string(localName(name))] = std::move(v);
        s.text.clear();
      });
  XML_SetCharacterDataHandler(p.get(), [](void* ud, const XML_Char* t, int len) {
    static_cast<valuesState*>(ud)->text.append(t, static_cast<std::size_t>(len));
  });
  (void)feed(p.get(), xml);
  return std::move(st.out);
}

errors::Expected<upnpRoot> parseDescription(std::string_view xml) {
  descState st;
  auto p = newParser();
  if (!p) return errors::Fail("out of memory");
  XML_SetUserData(p.get(), &st);
  XML_SetElementHandler(p.get(), descStart, descEnd);
  XML_SetCharacterDataHandler(p.get(), descText);
  if (auto err = feed(p.get(), xml)) {
    // What came before a fault late in the document (a cut-off tail) is
    // still used when it holds the root device.
    if (!st.sawDevice) return errors::Fail("{}", *err);
  }
  return std::move(st.root);
}

}  // namespace qm::portmapper
