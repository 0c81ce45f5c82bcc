#include "internal/cli/flags.h"

#include <iostream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace qm::cli {

const errors::Error ErrHelp("flag: help requested");

namespace {

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading 0
// for octal) and underscores between digits. The error is
// "parse error" or "value out of range".
std::expected<std::int64_t, std::string> parseInt(std::string_view s) {
  const std::string parseError = "parse error";
  if (s.empty()) return std::unexpected(parseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(parseError);
  int base = 10;
  // A base prefix counts as a digit for the underscore rule.
  bool prevDigit = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    bool letter = s.size() >= 3 && (p == 'x' || p == 'o' || p == 'b');
    base = !letter ? 8 : p == 'x' ? 16 : p == 'o' ? 8 : 2;
    s.remove_prefix(letter ? 2 : 1);
    prevDigit = true;
  }
  std::uint64_t v = 0;
  bool overflow = false;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') {  // only between digits
      if (!prevDigit) return std::unexpected(parseError);
      prevDigit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::unexpected(parseError);
    if (d >= base) return std::unexpected(parseError);
    prevDigit = true;
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) overflow = true;
    else v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!prevDigit) return std::unexpected(parseError);
  if (overflow) return std::unexpected(std::string("value out of range"));
  if (neg) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string name, std::string usage, Kind kind) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->kind = kind;
  auto& slot = flags_[std::move(name)];
  slot = std::move(f);
  return *slot;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage), Kind::String);
  f.s = def;
  f.defText = std::move(def);
  return &f.s;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage), Kind::Bool);
  f.b = def;
  f.defText = def ? "true" : "false";
  return &f.b;
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage), Kind::Int);
  f.i = def;
  f.defText = std::to_string(def);
  return &f.i;
}

void FlagSet::HideDefault(std::string_view name) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second->hideDefault = true;
}

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

std::optional<std::string> FlagSet::setValue(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String:
      f.s = std::string(value);
      return std::nullopt;
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return std::string("parse error");
      f.b = *b;
      return std::nullopt;
    }
    case Kind::Int: {
      auto v = parseInt(value);
      if (!v) return v.error();
      f.i = *v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

errors::Expected<void> FlagSet::fail(std::string message) {
  Output() << message << '\n';
  Usage();
  return std::unexpected(errors::Error::WithPayload(std::move(message), FlagError{}));
}

std::optional<errors::Expected<void>> FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return errors::Expected<void>{};
  const std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return errors::Expected<void>{};
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest.erase(rest.begin());
      return errors::Expected<void>{};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", s));
  rest.erase(rest.begin());

  std::optional<std::string> value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return errors::Expected<void>(std::unexpected(ErrHelp));
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& f = *it->second;
  if (f.kind == Kind::Bool) {
    if (value) {
      if (auto err = setValue(f, *value)) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(*value), name, *err));
      }
    } else {
      f.b = true;
    }
  } else {
    if (!value && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
    }
    if (!value) return fail(fmt::format("flag needs an argument: -{}", name));
    if (auto err = setValue(f, *value)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", text::Quote(*value), name, *err));
    }
  }
  given_[name] = true;
  return std::nullopt;
}

errors::Expected<void> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  for (;;) {
    if (auto done = parseOne(rest)) {
      args_ = std::move(rest);
      return *done;
    }
  }
}

std::vector<std::string> FlagSet::Given() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : given_) out.push_back(name);
  return out;
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) Output() << "Usage:\n";
  else Output() << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::ostringstream b;
  for (const auto& [name, fp] : flags_) {
    const Flag& f = *fp;
    std::string line = "  -" + name;
    // A name in backquotes in the help text names the value; otherwise the
    // value's type does.
    std::string usage = f.usage;
    std::string valueName;
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto z = usage.find('`', a + 1); z != std::string::npos) {
        valueName = usage.substr(a + 1, z - a - 1);
        usage = usage.substr(0, a) + valueName + usage.substr(z + 1);
      }
    }
    if (valueName.empty()) {
      if (f.kind == Kind::String) valueName = "string";
      else if (f.kind == Kind::Int) valueName = "int";
    }
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter switch keeps its help on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    std::string help;
    for (char c : usage) {
      if (c == '\n') help += "\n    \t";
      else help += c;
    }
    line += help;
    bool zero = (f.kind == Kind::String && f.defText.empty()) || (f.kind == Kind::Bool && f.defText == "false") ||
                (f.kind == Kind::Int && f.defText == "0");
    if (!zero && !f.hideDefault) {
      if (f.kind == Kind::String) line += " (default " + text::Quote(f.defText) + ")";
      else line += " (default " + f.defText + ")";
    }
    b << line << '\n';
  }
  Output() << b.str();
}

int ExitStatus(const errors::Expected<void>& result) {
  if (result) return 0;
  if (result.error().Is(ErrHelp)) return 0;
  if (result.error().As<FlagError>() != nullptr) return 2;
  return 1;
}

}  // namespace qm::cli
