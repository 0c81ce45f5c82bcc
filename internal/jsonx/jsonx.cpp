#include "internal/jsonx/jsonx.h"

#include <cmath>
#include <iterator>

#include "internal/text/text.h"

namespace qm::jsonx {
namespace {

// Nesting beyond this is refused before parsing, so that neither the parser
// nor the recursive dump of a passed-through value can exhaust the stack.
constexpr int kMaxDepth = 10000;

std::string kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "null";
  }
}

// A byte as Go's decoder quotes it in syntax errors: 'x', '"', '\'', '\x01'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c < 0x20 || c >= 0x7f) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

// The depth of the deepest array or object, outside strings.
int maxDepth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
    if (deepest > kMaxDepth) break;
  }
  return deepest;
}

}  // namespace

namespace detail {

void DecodeState::typeError(const Json& j, std::string_view want) {
  if (path.empty()) fail(errors::Errorf("json: cannot unmarshal {} into value of type {}", kindOf(j), want));
  else fail(errors::Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(j), path, want));
}

void encodeFloat(double v, Json& out, EncodeState& st) {
  if (std::isnan(v)) return st.fail(errors::Errorf("json: unsupported value: NaN"));
  if (std::isinf(v)) return st.fail(errors::Errorf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf"));
  // Whole numbers are written without a fraction ("12", not "12.0").
  if (std::trunc(v) == v && std::fabs(v) < 9.2e18) {
    out = static_cast<std::int64_t>(v);
    return;
  }
  out = v;
}

void encodeRaw(const Raw& v, Json& out, EncodeState& st) {
  if (v.empty()) {
    out = nullptr;
    return;
  }
  auto j = parse(v.text);
  if (!j) return st.fail(errors::Wrap(j.error(), "json: raw value"));
  out = std::move(*j);
}

void decodeBytes(const Json& j, Bytes& out, DecodeState& st) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_string()) return st.typeError(j, "[]byte");
  auto b = DecodeBase64(j.get_ref<const std::string&>());
  if (!b) return st.fail(b.error());
  out = std::move(*b);
}

bool integerFits(const Json& j, std::int64_t lo, std::uint64_t hi) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= hi;
  auto v = j.get<std::int64_t>();
  if (v < 0) return v >= lo;
  return static_cast<std::uint64_t>(v) <= hi;
}

errors::Expected<Json> parse(std::string_view data) {
  std::string clean = text::ValidUTF8(data);
  if (clean.find_first_not_of(" \t\r\n") == std::string::npos) {
    return errors::Fail("unexpected end of JSON input");
  }
  if (maxDepth(clean) > kMaxDepth) return errors::Fail("exceeded max depth");
  try {
    return Json::parse(clean);
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and points at the byte that broke the syntax.
    if (e.byte == 0 || e.byte > clean.size()) return errors::Fail("unexpected end of JSON input");
    std::size_t at = e.byte - 1;
    auto c = static_cast<unsigned char>(clean[at]);
    return errors::Fail("invalid character {} at offset {} of JSON input", quoteChar(c), at);
  } catch (const Json::out_of_range& e) {
    // A number too large for any numeric type: "number overflow parsing '1e400'".
    std::string_view what = e.what();
    auto open = what.find('\'');
    auto close = what.rfind('\'');
    if (open != std::string_view::npos && close > open) {
      return errors::Fail("json: number {} out of range", what.substr(open + 1, close - open - 1));
    }
    return errors::Fail("json: number out of range");
  } catch (const std::exception& e) {
    return errors::Fail("json: {}", e.what());
  }
}

void Writer::writeString(std::string_view s) {
  // Texts beyond ASCII take the document's way, which replaces invalid
  // UTF-8 as the rest of the package does.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += dump(Json(std::string(s)), -1);
      return;
    }
  }
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(s.substr(plain));
  out += '"';
}

void Writer::writeFloat(double v) {
  Json j;
  encodeFloat(v, j, st);
  out += dump(j, -1);
}

void Writer::writeRaw(const Raw& v) {
  Json j;
  encodeRaw(v, j, st);
  std::string text = dump(j, indent);
  if (indent < 0 || depth == 0) {
    out += text;
    return;
  }
  // Indented as deep as it stands (a line break is never inside a text).
  std::string pad = "\n" + std::string(static_cast<std::size_t>(depth * indent), ' ');
  for (char c : text) {
    if (c == '\n') out += pad;
    else out += c;
  }
}

void Writer::writeInt(std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void Writer::writeUint(std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace detail
}  // namespace qm::jsonx
