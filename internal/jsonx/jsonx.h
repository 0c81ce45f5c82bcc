// Encoding and decoding of the JSON records described in field.h, on
// nlohmann::ordered_json so that members keep their declared order.
//
// Encoding: Marshal (compact) and MarshalIndent (two spaces, no final line
// break); invalid UTF-8 in texts is replaced, never thrown.
// Decoding is lenient: a missing member leaves the target as it was, unknown
// members are ignored, invalid UTF-8 is replaced by U+FFFD, null clears lists,
// maps and optionals and leaves other values alone. A wrong type is reported
// as an error value (the first one; decoding goes on with the rest), and
// malformed input as a syntax error before anything is decoded. Nothing here
// throws.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/jsonx/base64.h"
#include "internal/jsonx/field.h"

namespace qm::jsonx {

using Json = nlohmann::ordered_json;

template <class T>
concept Record = requires { T::jsonFields(); };

// Types that travel as a JSON string of their own text form (times, keys).
template <class T>
concept TextCodec = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<errors::Expected<void>>;
};

// Text types that can append their text in place (times): it must need no
// escaping in JSON (printable ASCII without quotes or backslashes).
template <class T>
concept TextAppender = TextCodec<T> && requires(const T& c, std::string& out) { c.AppendText(out); };

namespace detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStdArray : std::false_type {};
template <class T, std::size_t N>
struct isStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// Lists, maps and byte strings: written as null when empty unless AlwaysList.
template <class T>
inline constexpr bool nullWhenEmpty = isVector<T>::value || isStringMap<T>::value;

struct EncodeState {
  std::optional<errors::Error> err;
  void fail(errors::Error e) {
    if (!err) err = std::move(e);
  }
};

struct DecodeState {
  std::optional<errors::Error> err;
  std::string path;  // dotted member path of the value being decoded
  void fail(errors::Error e) {
    if (!err) err = std::move(e);
  }
  // "json: cannot unmarshal string into field self.online of type bool".
  void typeError(const Json& j, std::string_view want);
};

void encodeFloat(double v, Json& out, EncodeState& st);
void encodeRaw(const Raw& v, Json& out, EncodeState& st);
void decodeBytes(const Json& j, Bytes& out, DecodeState& st);
bool integerFits(const Json& j, std::int64_t lo, std::uint64_t hi);
// Parses (after replacing invalid UTF-8) with messages like the standard
// decoders: "unexpected end of JSON input", "invalid character 'x' ...".
errors::Expected<Json> parse(std::string_view data);
std::string dump(const Json& j, int indent);

template <class T>
std::string typeName() {
  if constexpr (std::same_as<T, std::string>) return "string";
  else if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) return "float" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::same_as<T, Bytes>) return "[]byte";
  else if constexpr (isOptional<T>::value) return typeName<typename T::value_type>();
  else if constexpr (isVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else if constexpr (isStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + typeName<typename T::value_type>();
  } else if constexpr (isStringMap<T>::value) return "map[string]" + typeName<typename T::mapped_type>();
  else if constexpr (TextCodec<T>) return "string";
  else return "object";
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (requires { v.IsZero(); }) return v.IsZero();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
void encode(const T& v, Json& out, EncodeState& st);

// A record's fields may include those of a base it extends (R derives from C).
template <class R, class C, class M>
  requires std::derived_from<R, C>
void encodeField(const R& rec, const FieldDesc<C, M>& f, Json& obj, EncodeState& st) {
  const M& v = rec.*(f.member);
  if ((f.flags & (OmitEmpty | OmitZero)) != 0 && isEmpty(v)) return;
  Json& slot = obj[std::string(f.name)];
  if constexpr (nullWhenEmpty<M>) {
    if (v.empty() && (f.flags & AlwaysList) == 0) {
      slot = nullptr;
      return;
    }
  }
  encode(v, slot, st);
}

template <class T>
void encode(const T& v, Json& out, EncodeState& st) {
  if constexpr (std::same_as<T, std::string>) out = v;
  else if constexpr (std::same_as<T, bool>) out = v;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) out = static_cast<std::int64_t>(v);
  else if constexpr (std::is_integral_v<T>) out = static_cast<std::uint64_t>(v);
  else if constexpr (std::is_floating_point_v<T>) encodeFloat(static_cast<double>(v), out, st);
  else if constexpr (std::same_as<T, Bytes>) out = EncodeBase64(v);
  else if constexpr (std::same_as<T, Raw>) encodeRaw(v, out, st);
  else if constexpr (TextCodec<T>) out = std::string(v.MarshalText());
  else if constexpr (isOptional<T>::value) {
    if (v) encode(*v, out, st);
    else out = nullptr;
  } else if constexpr (isVector<T>::value || isStdArray<T>::value) {
    out = Json::array();
    for (const auto& e : v) {
      out.push_back(nullptr);
      encode(e, out.back(), st);
    }
  } else if constexpr (isStringMap<T>::value) {
    out = Json::object();
    for (const auto& [k, e] : v) encode(e, out[k], st);
  } else if constexpr (Record<T>) {
    out = Json::object();
    std::apply([&](const auto&... f) { (encodeField(v, f, out, st), ...); }, T::jsonFields());
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The direct writer: the same text as encode followed by dump, without the
// document in between (for records of thousands of entries).
struct Writer {
  std::string out;
  int indent = -1;  // -1: compact
  int depth = 0;
  EncodeState st;
  // Before a member or element: the separator, and the line break and
  // indentation of the pretty form.
  void item(bool& first) {
    if (!first) out += ',';
    first = false;
    if (indent >= 0) newline(depth);
  }
  void newline(int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d * indent), ' ');
  }
  void open(char c) {
    out += c;
    ++depth;
  }
  void close(char c, bool empty) {
    --depth;
    if (!empty && indent >= 0) newline(depth);
    out += c;
  }
  void key(std::string_view k) {
    writeString(k);
    out += indent >= 0 ? ": " : ":";
  }
  void writeString(std::string_view s);
  void writeFloat(double v);
  void writeRaw(const Raw& v);
  void writeInt(std::int64_t v);
  void writeUint(std::uint64_t v);
};

template <class T>
void write(const T& v, Writer& w);

template <class R, class C, class M>
  requires std::derived_from<R, C>
void writeField(const R& rec, const FieldDesc<C, M>& f, Writer& w, bool& first) {
  const M& v = rec.*(f.member);
  if ((f.flags & (OmitEmpty | OmitZero)) != 0 && isEmpty(v)) return;
  w.item(first);
  w.key(f.name);
  if constexpr (nullWhenEmpty<M>) {
    if (v.empty() && (f.flags & AlwaysList) == 0) {
      w.out += "null";
      return;
    }
  }
  write(v, w);
}

template <class T>
void write(const T& v, Writer& w) {
  if constexpr (std::same_as<T, std::string>) w.writeString(v);
  else if constexpr (std::same_as<T, bool>) w.out += v ? "true" : "false";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.writeInt(static_cast<std::int64_t>(v));
  else if constexpr (std::is_integral_v<T>) w.writeUint(static_cast<std::uint64_t>(v));
  else if constexpr (std::is_floating_point_v<T>) w.writeFloat(static_cast<double>(v));
  else if constexpr (std::same_as<T, Bytes>) w.writeString(EncodeBase64(v));
  else if constexpr (std::same_as<T, Raw>) w.writeRaw(v);
  else if constexpr (TextAppender<T>) {
    w.out += '"';
    v.AppendText(w.out);
    w.out += '"';
  } else if constexpr (TextCodec<T>) w.writeString(v.MarshalText());
  else if constexpr (isOptional<T>::value) {
    if (v) write(*v, w);
    else w.out += "null";
  } else if constexpr (isVector<T>::value || isStdArray<T>::value) {
    w.open('[');
    bool first = true;
    for (const auto& e : v) {
      w.item(first);
      write(e, w);
    }
    w.close(']', first);
  } else if constexpr (isStringMap<T>::value) {
    w.open('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      w.item(first);
      w.key(k);
      write(e, w);
    }
    w.close('}', first);
  } else if constexpr (Record<T>) {
    w.open('{');
    bool first = true;
    std::apply([&](const auto&... f) { (writeField(v, f, w, first), ...); }, T::jsonFields());
    w.close('}', first);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
errors::Expected<std::string> writeText(const T& v, int indent, int depth = 0) {
  try {
    Writer w;
    w.indent = indent;
    w.depth = depth;
    write(v, w);
    if (w.st.err) return std::unexpected(*w.st.err);
    return std::move(w.out);
  } catch (const std::exception& e) {
    return errors::Fail("json: {}", e.what());
  }
}

template <class T>
void decode(const Json& j, T& out, DecodeState& st);

template <class R, class C, class M>
  requires std::derived_from<R, C>
void decodeField(const Json& obj, R& rec, const FieldDesc<C, M>& f, DecodeState& st) {
  auto it = obj.find(f.name);
  if (it == obj.end()) return;
  std::size_t mark = st.path.size();
  if (!st.path.empty()) st.path += '.';
  st.path += f.name;
  decode(*it, rec.*(f.member), st);
  st.path.resize(mark);
}

template <class T>
void decode(const Json& j, T& out, DecodeState& st) {
  if constexpr (isOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decode(j, *out, st);
    return;
  } else if constexpr (std::same_as<T, Raw>) {
    out.text = dump(j, -1);
    return;
  } else if constexpr (std::same_as<T, Bytes>) {
    decodeBytes(j, out, st);
    return;
  } else if constexpr (isVector<T>::value || isStringMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return;
    }
  } else {
    if (j.is_null()) return;  // null leaves plain values as they are
  }

  if constexpr (std::same_as<T, std::string>) {
    if (j.is_string()) out = j.template get_ref<const std::string&>();
    else st.typeError(j, typeName<T>());
  } else if constexpr (std::same_as<T, bool>) {
    if (j.is_boolean()) out = j.template get<bool>();
    else st.typeError(j, typeName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer() &&
        integerFits(j, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                    static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      if (j.is_number_unsigned()) out = static_cast<T>(j.template get<std::uint64_t>());
      else out = static_cast<T>(j.template get<std::int64_t>());
    } else {
      st.typeError(j, typeName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number()) out = j.template get<T>();
    else st.typeError(j, typeName<T>());
  } else if constexpr (TextCodec<T>) {
    if (!j.is_string()) {
      st.typeError(j, typeName<T>());
      return;
    }
    if (auto r = out.UnmarshalText(j.template get_ref<const std::string&>()); !r) st.fail(r.error());
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array()) {
      st.typeError(j, typeName<T>());
      return;
    }
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      out.emplace_back();
      decode(e, out.back(), st);
    }
  } else if constexpr (isStdArray<T>::value) {
    if (!j.is_array()) {
      st.typeError(j, typeName<T>());
      return;
    }
    out = T{};
    for (std::size_t i = 0; i < out.size() && i < j.size(); ++i) decode(j[i], out[i], st);
  } else if constexpr (isStringMap<T>::value) {
    if (!j.is_object()) {
      st.typeError(j, typeName<T>());
      return;
    }
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type v{};
      decode(e, v, st);
      out.insert_or_assign(k, std::move(v));
    }
  } else if constexpr (Record<T>) {
    if (!j.is_object()) {
      st.typeError(j, typeName<T>());
      return;
    }
    std::apply([&](const auto&... f) { (decodeField(j, out, f, st), ...); }, T::jsonFields());
  } else if constexpr (!isOptional<T>::value && !std::same_as<T, Raw> && !std::same_as<T, Bytes>) {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail
}  // namespace qm::jsonx

#include "internal/jsonx/direct.h"

namespace qm::jsonx {

// The value as a JSON document.
template <class T>
errors::Expected<Json> ToJson(const T& v) {
  try {
    detail::EncodeState st;
    Json out;
    detail::encode(v, out, st);
    if (st.err) return std::unexpected(*st.err);
    return out;
  } catch (const std::exception& e) {
    return errors::Fail("json: {}", e.what());
  }
}

// Decodes a document into v (see the rules at the top).
template <class T>
errors::Expected<void> FromJson(const Json& j, T& v) {
  try {
    detail::DecodeState st;
    detail::decode(j, v, st);
    if (st.err) return std::unexpected(*st.err);
    return {};
  } catch (const std::exception& e) {
    return errors::Fail("json: {}", e.what());
  }
}

namespace detail {
// The direct reading, and the document's way when it gives up.
template <class T>
errors::Expected<void> unmarshal(std::string_view data, T& v, bool sizeLists) {
  if (readDirect(data, v, sizeLists)) return {};
  auto j = parse(data);
  if (!j) return std::unexpected(j.error());
  return FromJson(*j, v);
}
}  // namespace detail

// Compact JSON text.
template <class T>
errors::Expected<std::string> Marshal(const T& v) {
  return detail::writeText(v, -1);
}

// JSON text indented by two spaces, without a final line break.
template <class T>
errors::Expected<std::string> MarshalIndent(const T& v) {
  return detail::writeText(v, 2);
}

// The text MarshalIndent writes for a value that stands depth levels deep in
// a document (the value of a top-level member: 1), without the key.
template <class T>
errors::Expected<std::string> MarshalIndentAt(const T& v, int depth) {
  return detail::writeText(v, 2, depth);
}

// Unmarshal for texts with long lists of records (thousands of peers): the
// direct reading sets aside room for each such list once, from a count of
// its elements, rather than growing it step by step. Same result and errors.
template <class T>
errors::Expected<void> UnmarshalLarge(std::string_view data, T& v) {
  return detail::unmarshal(data, v, true);
}

// The compact text Marshal writes for record v, but with the list member
// `list` (of v's own type) written from `count` elements that `fill(i, e)`
// sets one after another into one element value, which is reused: the
// members of e keep their room, so a list of thousands of elements made from
// other records is written without being built first. v's own `list` is not
// read. sizeHint: room set aside for the text.
template <class T, class E, class Fill>
  requires Record<T>
errors::Expected<std::string> MarshalListFrom(const T& v, std::vector<E> T::*list, std::size_t count, Fill&& fill,
                                              std::size_t sizeHint = 0) {
  try {
    detail::Writer w;
    w.out.reserve(sizeHint);
    w.open('{');
    bool first = true;
    auto field = [&](const auto& f) {
      if constexpr (std::same_as<std::remove_cvref_t<decltype(f.member)>, std::vector<E> T::*>) {
        if (f.member == list) {
          if ((f.flags & (OmitEmpty | OmitZero)) != 0 && count == 0) return;
          w.item(first);
          w.key(f.name);
          if (count == 0 && (f.flags & AlwaysList) == 0) {
            w.out += "null";
            return;
          }
          E e{};
          w.open('[');
          bool firstElem = true;
          for (std::size_t i = 0; i < count; ++i) {
            fill(i, e);
            w.item(firstElem);
            detail::write(e, w);
          }
          w.close(']', firstElem);
          return;
        }
      }
      detail::writeField(v, f, w, first);
    };
    std::apply([&](const auto&... f) { (field(f), ...); }, T::jsonFields());
    w.close('}', first);
    if (w.st.err) return std::unexpected(*w.st.err);
    return std::move(w.out);
  } catch (const std::exception& e) {
    return errors::Fail("json: {}", e.what());
  }
}

// Where the list held by top-level member `name` of the object in `text`
// stands, and the text of each of its elements (white space around them
// left out), found without decoding them: for reading a long list element by
// element. nullopt unless the text is one object that holds that member
// once, as a list, and whose other members are well formed; the elements'
// own texts are not checked (decoding each of them does that).
struct ListSpan {
  std::size_t begin = 0;  // the list's text is [begin, end) of the text
  std::size_t end = 0;
  std::vector<std::string_view> elements;
};
std::optional<ListSpan> FindList(std::string_view text, std::string_view name);

// Parses a JSON document; the syntax errors read like those of Unmarshal.
inline errors::Expected<Json> Parse(std::string_view data) { return detail::parse(data); }

// Decodes JSON text into v; on a syntax error v is untouched.
template <class T>
errors::Expected<void> Unmarshal(std::string_view data, T& v) {
  return detail::unmarshal(data, v, false);
}

}  // namespace qm::jsonx
