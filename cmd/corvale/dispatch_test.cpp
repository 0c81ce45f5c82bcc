#include "cmd/corvale/dispatch.h"
#include "internal/client/login.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace qm::corvale {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> environ = {}) {
  std::ostringstream out, err;
  Env env{out, err, logger::Logf(), [environ](std::string_view name) {
            auto it = environ.find(std::string(name));
            return it == environ.end() ? std::string() : it->second;
          }};
  int status = Main(env, args);
  return {status, out.str(), err.str()};
}

std::string printedUsage() {
  std::ostringstream s;
  PrintUsage(s);
  return s.str();
}

TEST(DispatchTest, UsageTextIsHeldByteExactAndPrintedWithTheProgramName) {
  EXPECT_EQ(kUsage.size(), 1734u);
  const std::string u = printedUsage();
  EXPECT_EQ(u.find("corvale "), std::string::npos);
  EXPECT_EQ(u.rfind("Usage: quillmere <command> [flags]\n\nCommands:\n  up       register", 0), 0u);
  EXPECT_NE(u.find("  serve    host a service port for the quillmere (see Services"), std::string::npos);
  EXPECT_NE(u.find("\n  emergency  open <host>"), std::string::npos);
  EXPECT_NE(u.find("\n  clipboard  share the clipboard with your other computers (Linux; --install to start it with "
                   "each session)\n             copy: send"),
            std::string::npos);
  EXPECT_NE(u.find("\n  terminal on|off"), std::string::npos);
  const std::string tail = "\n  version  print the client version\n\nRun \"quillmere <command> -h\" for a command's flags.\n";
  EXPECT_EQ(u.substr(u.size() - tail.size()), tail);
}

TEST(DispatchTest, ExitStatusesAndStreams) {
  const std::string usage = printedUsage();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"version"}, 0, "quillmere 0.8.23\n", ""},
      {{"--version", "extra"}, 0, "quillmere 0.8.23\n", ""},
      {{"Up"}, 2, "", "quillmere: unknown command \"Up\"\n\n" + usage},
      {{"bad\tword"}, 2, "", "quillmere: unknown command \"bad\\tword\"\n\n" + usage},
      {{"input-helper"}, 1, "", "quillmere: the input helper is for Windows\n"},
      // Help asked of a command without flags prints it and does nothing else.
      {{"logout", "-h"}, 0, "", "usage: quillmere logout\n\nDisconnects and forgets this machine's login.\n"},
      {{"uninstall", "--help"}, 0, "",
       "usage: sudo quillmere uninstall [--remove-keys]\n\nRemoves the background service and this program; "
       "--remove-keys also removes the machine's keys and state.\n"},
      {{"service", "-h"}, 0, "",
       "usage: sudo quillmere service install|uninstall|status\n\nInstalls, removes or shows the background service "
       "that hosts this machine's node.\n"},
      {{"store-setup"}, 1, "", "quillmere: store-setup is for the Microsoft Store app on Windows\n"},
      {{"clip", "--send-only"}, 1, "",
       "quillmere: the Quillmere app shares the clipboard of a desktop session; from a shell, `quillmere clipboard "
       "copy` sends what's piped in and `quillmere clipboard paste` prints the latest copy\n"},
      {{"clipboard", "--send-only", "--paste-only"}, 1, "", "quillmere: choose --send-only or --paste-only, not both\n"},
      {{"drop", "a.txt"}, 1, "",
       "quillmere: usage: quillmere drop <file>... <device>\n\nSends files to another of your devices, straight over "
       "the tunnel. They land in Downloads on\nWindows and macOS, in ~/Quillmere Drops on Linux, and in the app on "
       "phones\n"},
      {{"clipboard", "copy", "extra"}, 2, "",
       "usage: echo hello | quillmere clipboard copy\n\nSends what's piped in (text, or a PNG image) to your other "
       "computers' clipboards.\nOne line break at the end is dropped, so pasting it doesn't run it.\n"},
      {{"rescue", "--bogus"}, 2, "",
       "flag provided but not defined: -bogus\nUsage of rescue:\n  -state-dir string\n    \tthe service's state "
       "directory (its emergency key and lockdown) (default \"/var/lib/corvale\")\n"},
      {{"mcp", "-h"}, 0, "",
       "Usage: quillmere mcp\n\nAn MCP server on stdin/stdout for an AI agent app on this computer.\nAdd it to the app "
       "as a command: quillmere mcp\n"},
      {{"down", "--state-dir=/nonexistent/x"}, 1, "",
       "quillmere: " + client::DownInProcessText() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(DispatchTest, CommandFlagSets) {
  // An undefined flag: the error and the command's flag usage, status 2.
  Outcome bad = run({"daemon", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of daemon:\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("  -listen string\n    \tlocal API address (localhost only) (default \"127.0.0.1:41113\")\n"),
            std::string::npos);
  EXPECT_NE(bad.err.find("(default \"/var/run/corvale/localapi.token\")"), std::string::npos);

  // -h prints the usage and succeeds.
  Outcome help = run({"cert", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of cert:\n", 0), 0u);
  EXPECT_NE(help.err.find("-key-file string"), std::string::npos);

  // The auth key from the environment is never printed as a default, while
  // the server from the environment is.
  const std::map<std::string, std::string> environ = {{"CORVALE_AUTH_KEY", "qmkey-secret-123"},
                                                      {"CORVALE_SERVER", "https://ctl.example"}};
  for (auto args : {std::vector<std::string>{"up", "-h"}, std::vector<std::string>{"up", "--port", "x"}}) {
    Outcome up = run(args, environ);
    EXPECT_EQ(up.status, args[1] == "-h" ? 0 : 2);
    EXPECT_EQ(up.err.find("qmkey-secret-123"), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("-auth-key string\n    \tauth key from the dashboard (or $CORVALE_AUTH_KEY); without one, "
                          "log in through the browser\n"),
              std::string::npos)
        << up.err;
    EXPECT_NE(up.err.find("(default \"https://ctl.example\")"), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::corvale
