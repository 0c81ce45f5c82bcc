#include "internal/cli/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

struct Parsed {
  int status = 0;  // ExitStatus of Parse
  std::string output;
  std::string name, auth;
  bool verbose = false;
  std::int64_t port = 0;
  std::vector<std::string> args, given;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("up");
  std::ostringstream out;
  fs.SetOutput(&out);
  auto* name = fs.String("hostname", "", "name to register with");
  auto* auth = fs.String("auth-key", "from-env", "auth key");
  auto* verbose = fs.Bool("verbose", false, "say more");
  auto* port = fs.Int("port", 0, "listen port");
  Parsed p;
  p.status = ExitStatus(fs.Parse(args));
  p.output = out.str();
  p.name = *name;
  p.auth = *auth;
  p.verbose = *verbose;
  p.port = *port;
  p.args = fs.Args();
  p.given = fs.Given();
  return p;
}

TEST(FlagSetTest, ParsesFormsOfFlags) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string name;
    bool verbose;
    std::int64_t port;
    V rest, given;
  };
  const Case cases[] = {
      {{}, "", false, 0, {}, {}},
      {{"-hostname", "a"}, "a", false, 0, {}, {"hostname"}},
      {{"--hostname", "a"}, "a", false, 0, {}, {"hostname"}},
      {{"--hostname=a=b"}, "a=b", false, 0, {}, {"hostname"}},
      {{"-hostname="}, "", false, 0, {}, {"hostname"}},
      {{"-verbose"}, "", true, 0, {}, {"verbose"}},
      {{"-verbose=false"}, "", false, 0, {}, {"verbose"}},
      {{"--verbose=T", "x"}, "", true, 0, {"x"}, {"verbose"}},
      // A switch never takes the next argument as its value.
      {{"-verbose", "false"}, "", true, 0, {"false"}, {"verbose"}},
      {{"-port", "0x1f"}, "", false, 31, {}, {"port"}},
      {{"-port=-010"}, "", false, -8, {}, {"port"}},
      {{"-port=1_000"}, "", false, 1000, {}, {"port"}},
      // Parsing stops at the first non-flag and after "--".
      {{"a", "-verbose"}, "", false, 0, {"a", "-verbose"}, {}},
      {{"-", "-verbose"}, "", false, 0, {"-", "-verbose"}, {}},
      {{"--", "-verbose"}, "", false, 0, {"-verbose"}, {}},
      {{"-port", "5", "-verbose", "--", "--", "x"}, "", true, 5, {"--", "x"}, {"port", "verbose"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 0) << p.output;
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.args, c.rest);
    EXPECT_EQ(p.given, c.given);
  }
}

TEST(FlagSetTest, ErrorsPrintTheErrorAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--host", "x"}, "flag provided but not defined: -host"},  // no abbreviations
      {{"-Verbose"}, "flag provided but not defined: -Verbose"},
      {{"---verbose"}, "bad flag syntax: ---verbose"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-hostname"}, "flag needs an argument: -hostname"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-port", "12x"}, "invalid value \"12x\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.output.substr(0, c.error.size() + 1), c.error + "\n");
    EXPECT_NE(p.output.find("Usage of up:\n"), std::string::npos);
  }
}

TEST(FlagSetTest, HelpPrintsUsageAndExitsZero) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    Parsed p = parse({"-verbose", h, "-nope"});
    EXPECT_EQ(p.status, 0) << h;
    EXPECT_EQ(p.output.rfind("Usage of up:\n", 0), 0u) << p.output;
  }
}

TEST(FlagSetTest, UsageListsFlagsByNameWithDefaults) {
  FlagSet fs("daemon");
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.String("token-file", "/var/run/corvale/localapi.token", "where the local API token is written");
  fs.String("auth-key", "secret-from-env", "auth key (or $CORVALE_AUTH_KEY)");
  fs.HideDefault("auth-key");
  fs.Bool("v", false, "verbose");
  fs.Bool("config-only", true, "write the `file` only\nand stop");
  fs.Int("port", 41642, "listen port");
  fs.Int("zero", 0, "no default shown");
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of daemon:\n"
            "  -auth-key string\n    \tauth key (or $CORVALE_AUTH_KEY)\n"
            "  -config-only file\n    \twrite the file only\n    \tand stop (default true)\n"
            "  -port int\n    \tlisten port (default 41642)\n"
            "  -token-file string\n    \twhere the local API token is written (default "
            "\"/var/run/corvale/localapi.token\")\n"
            "  -v\tverbose\n"
            "  -zero int\n    \tno default shown\n");
  // A flag error prints no default either.
  std::ostringstream errOut;
  fs.SetOutput(&errOut);
  EXPECT_EQ(ExitStatus(fs.Parse({"-auth-key"})), 2);
  EXPECT_EQ(errOut.str().find("secret-from-env"), std::string::npos) << errOut.str();
}

TEST(FlagSetTest, ExitStatusOfOtherFailures) {
  EXPECT_EQ(ExitStatus(errors::Expected<void>{}), 0);
  EXPECT_EQ(ExitStatus(std::unexpected(errors::Errorf("boom"))), 1);
}

}  // namespace
}  // namespace qm::cli
