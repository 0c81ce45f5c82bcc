// A small command-line flag parser. Flags take one or two leading dashes and
// a value either joined by "=" or as the next argument; switches take no value
// ("-v", "-v=false"). Parsing stops at the first argument that is not a flag,
// or after "--". Names match exactly (no abbreviations). "-h" and "-help"
// print the usage and give ErrHelp unless the set defines them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::cli {

// What Parse gives for "-h" or "-help": print nothing more, exit with 0.
extern const errors::Error ErrHelp;  // "flag: help requested"

// The payload of a parse error; the error and the usage are already printed.
struct FlagError {};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns where its value lives (valid as long as
  // the set).
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);

  // The flag's default stays out of the usage (for defaults taken from
  // secrets in the environment).
  void HideDefault(std::string_view name);

  // Parses args (the arguments after the command word). On a bad flag it
  // prints the error and the usage to the output and returns an error
  // carrying FlagError; on "-h"/"-help" it prints the usage and returns
  // ErrHelp.
  errors::Expected<void> Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // The names of the flags given on the command line, in name order.
  std::vector<std::string> Given() const;
  bool IsGiven(std::string_view name) const { return given_.contains(std::string(name)); }

  const std::string& Name() const { return name_; }
  // Where the usage and errors go; standard error unless set.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;
  // Replaces the default usage ("Usage of <name>:" and PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // One entry per flag in name order: "  -name type\n    \thelp (default x)".
  void PrintDefaults() const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defText;
    bool hideDefault = false;
    std::string s;
    bool b = false;
    std::int64_t i = 0;
  };
  Flag& define(std::string name, std::string usage, Kind kind);
  // nullopt when parsing goes on; otherwise the outcome of Parse.
  std::optional<errors::Expected<void>> parseOne(std::vector<std::string>& rest);
  errors::Expected<void> fail(std::string message);
  static std::optional<std::string> setValue(Flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
  std::vector<std::string> args_;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

// The exit status for a handler's outcome: 0 for success and ErrHelp, 2 for
// a flag error, 1 for any other failure.
int ExitStatus(const errors::Expected<void>& result);

}  // namespace qm::cli
