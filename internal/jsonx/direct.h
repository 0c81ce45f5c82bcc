// Decoding JSON text straight into a record, without the document in
// between (for records of thousands of entries). It takes only the plain
// road: the first thing it is not sure to read exactly as the document's way
// would (a syntax error, a wrong type, invalid UTF-8, a member named twice,
// a number out of range, a byte order mark) makes it give up, and the
// caller decodes the text the document's way, which then also gives the
// error. Included by jsonx.h.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::jsonx::detail {

struct Reader {
  const char* p;
  const char* end;
  bool ok = true;  // false: gave up
  int depth = 0;   // of skipped values
  // Lists of records get room for all their elements before the first is
  // read (counted in the text), instead of growing one doubling at a time.
  bool sizeLists = false;

  bool giveUp() {
    ok = false;
    return false;
  }
  void ws() {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  // The next byte after white space, or 0 at the end.
  char peek() {
    ws();
    return p != end ? *p : '\0';
  }
  bool expect(char c) {
    if (peek() != c) return giveUp();
    ++p;
    return true;
  }
  // After a member or element: true at a ',' (read over), false at the
  // closing byte (read over too) and when giving up.
  bool next(char close) {
    char c = peek();
    if (c == ',') {
      ++p;
      return true;
    }
    if (c == close) ++p;
    else giveUp();
    return false;
  }
  bool literal(std::string_view word);
  // A string at p (after white space): its text; a text without escapes
  // that needs no check beyond ASCII is a view into the input, else it is
  // built in scratch.
  bool string(std::string_view& out, std::string& scratch);
  bool string(std::string& out);
  // A number at p: its text and whether it is written as an integer.
  bool number(std::string_view& text, bool& integer);
  // Reads over any one value (checking it as strictly as the decoder does).
  bool skip();
  // Reads over one value and gives its text, for values passed through.
  bool slice(std::string_view& out);
  // The number of elements of the list at p (at its '['), found by a quick
  // scan that does not check the text; p stays where it is.
  std::size_t countElements() const;
};

template <class T>
void read(Reader& r, T& out);

// Integers written as such that fit the target; anything else gives up (the
// document's way decides: a fraction or exponent is a type error there).
template <class T>
void readInteger(Reader& r, T& out) {
  std::string_view text;
  bool integer = false;
  if (!r.number(text, integer)) return;
  if (!integer) {
    r.giveUp();
    return;
  }
  if (text[0] == '-') {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      r.giveUp();
      return;
    }
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        r.giveUp();
        return;
      }
    } else {
      if (v < 0) {
        r.giveUp();
        return;
      }
    }
    out = static_cast<T>(v);
    return;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() ||
      v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    r.giveUp();
    return;
  }
  out = static_cast<T>(v);
}

template <class T>
void readFloat(Reader& r, T& out) {
  std::string_view text;
  bool integer = false;
  if (!r.number(text, integer)) return;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    r.giveUp();
    return;
  }
  out = static_cast<T>(v);
}

template <class R, class C, class M>
  requires std::derived_from<R, C>
bool readField(Reader& r, std::string_view key, R& rec, const FieldDesc<C, M>& f, std::size_t index,
               std::uint64_t& seen) {
  if (f.name != key) return false;
  // A member named twice: the document keeps the last one only.
  if ((seen & (std::uint64_t{1} << index)) != 0) {
    r.giveUp();
    return true;
  }
  seen |= std::uint64_t{1} << index;
  read(r, rec.*(f.member));
  return true;
}

template <class T>
void readRecord(Reader& r, T& out) {
  constexpr std::size_t fields = std::tuple_size_v<decltype(T::jsonFields())>;
  static_assert(fields <= 64, "too many members for the direct reader");
  ++r.p;  // '{'
  std::uint64_t seen = 0;
  std::string scratch;
  if (r.peek() == '}') {
    ++r.p;
    return;
  }
  for (;;) {
    std::string_view key;
    if (r.peek() != '"' || !r.string(key, scratch) || !r.expect(':')) {
      r.giveUp();
      return;
    }
    bool matched = std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          return (readField(r, key, out, f, i++, seen) || ...);
        },
        T::jsonFields());
    if (!matched) r.skip();
    if (!r.ok || !r.next('}')) return;
  }
}

template <class T>
void read(Reader& r, T& out) {
  if (!r.ok) return;
  char c = r.peek();
  if (c == 'n') {
    if (!r.literal("null")) return;
    if constexpr (isOptional<T>::value) out.reset();
    else if constexpr (std::same_as<T, Raw>) out.text = "null";
    else if constexpr (std::same_as<T, Bytes> || isVector<T>::value || isStringMap<T>::value) out.clear();
    return;  // null leaves plain values as they are
  }
  if constexpr (isOptional<T>::value) {
    if (!out) out.emplace();
    read(r, *out);
  } else if constexpr (std::same_as<T, Raw>) {
    std::string_view text;
    if (!r.slice(text)) return;
    // Passed through compact, as the document writes it.
    auto j = parse(text);
    if (!j) {
      r.giveUp();
      return;
    }
    out.text = dump(*j, -1);
  } else if constexpr (std::same_as<T, std::string>) {
    if (c != '"') {
      r.giveUp();
      return;
    }
    r.string(out);
  } else if constexpr (std::same_as<T, bool>) {
    if (c == 't' && r.literal("true")) out = true;
    else if (c == 'f' && r.literal("false")) out = false;
    else r.giveUp();
  } else if constexpr (std::is_integral_v<T>) {
    readInteger(r, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    readFloat(r, out);
  } else if constexpr (std::same_as<T, Bytes> || TextCodec<T>) {
    std::string text;
    if (c != '"' || !r.string(text)) {
      r.giveUp();
      return;
    }
    if constexpr (std::same_as<T, Bytes>) {
      auto b = DecodeBase64(text);
      if (!b) r.giveUp();
      else out = std::move(*b);
    } else {
      if (!out.UnmarshalText(text)) r.giveUp();
    }
  } else if constexpr (isVector<T>::value || isStdArray<T>::value) {
    if (c != '[') {
      r.giveUp();
      return;
    }
    if constexpr (isVector<T>::value && Record<typename T::value_type>) {
      // Bounded, so that a text of many tiny elements cannot ask for much.
      constexpr std::size_t kMaxRoom = std::size_t{256} << 20;
      if (r.sizeLists) {
        std::size_t n = r.countElements();
        if (n <= kMaxRoom / sizeof(typename T::value_type)) out.reserve(n);
      }
    }
    ++r.p;
    if constexpr (isVector<T>::value) out.clear();
    else out = T{};
    std::size_t n = 0;
    if (r.peek() == ']') {
      ++r.p;
      return;
    }
    for (;;) {
      if constexpr (isVector<T>::value) {
        out.emplace_back();
        read(r, out.back());
      } else {
        if (n < out.size()) read(r, out[n]);
        else r.skip();
      }
      ++n;
      if (!r.ok || !r.next(']')) return;
    }
  } else if constexpr (isStringMap<T>::value) {
    if (c != '{') {
      r.giveUp();
      return;
    }
    ++r.p;
    if (r.peek() == '}') {
      ++r.p;
      return;
    }
    for (;;) {
      std::string key;
      if (r.peek() != '"' || !r.string(key) || !r.expect(':')) {
        r.giveUp();
        return;
      }
      typename T::mapped_type v{};
      read(r, v);
      if (!r.ok) return;
      out.insert_or_assign(std::move(key), std::move(v));
      if (!r.next('}')) return;
    }
  } else if constexpr (Record<T>) {
    if (c != '{') {
      r.giveUp();
      return;
    }
    readRecord(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Decodes the text into a copy of v and, when the plain road held to the
// end, keeps the copy; false leaves v as it was.
template <class T>
bool readDirect(std::string_view data, T& v, bool sizeLists = false) {
  try {
    Reader r{data.data(), data.data() + data.size()};
    r.sizeLists = sizeLists;
    T tmp = v;
    if (r.peek() == '\0') return false;
    read(r, tmp);
    if (!r.ok || r.peek() != '\0' || r.p != r.end) return false;
    v = std::move(tmp);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qm::jsonx::detail
