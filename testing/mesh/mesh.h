// The usual opening of a namespace test of the service: a lab whose hub
// "out" holds the test coordination server on <net>.0.1, a namespace per
// machine with the real service (`corvale daemon`) running in it, each with
// folders of its own that it sees as /run/corvale and its state directory,
// and the commands a test runs there. Needs root, ip, sh, mount and the TUN
// device (see Unavailable).
//
//   auto mesh = Mesh::Start({.prefix = "qmlock", .machines = {"alpha", "beta"}, .program = QM_CORVALE_BIN});
//   ASSERT_TRUE(mesh) << mesh.error().message();
//   const std::string key = (*mesh)->Coord().AddAuthKey();
//   ASSERT_TRUE((*mesh)->Up({"alpha", "beta"}, key));
//   EXPECT_EQ((*mesh)->Cmd("alpha", {"status"}), ...);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::meshtest {

// What the service tests need of the machine besides root: empty when the
// namespace tests can run, else why not.
std::string Unavailable(std::vector<std::string> programs = {});

// The folders of a service in a namespace.
struct NodeDirs {
  files::TempDir dir;
  std::string run() const { return dir / "run"; }
  std::string state() const { return dir / "state"; }
  // What the service logged so far.
  std::string log() const;
};

class Mesh {
 public:
  struct Options {
    std::string prefix;  // of the lab's namespace names
    std::vector<std::string> machines;
    std::string program;   // the corvale program
    std::string net = "10.97";
    std::chrono::milliseconds hold{std::chrono::seconds(2)};  // of the coordination server
    // "NAME=value" entries of a machine's service environment, given its
    // folders before its service starts; none when empty.
    std::function<std::vector<std::string>(const std::string& machine, const NodeDirs& dirs)> env;
  };

  // Builds the lab, starts the coordination server and every machine's
  // service, and waits for the services' token files.
  static errors::Expected<std::unique_ptr<Mesh>> Start(Options opts);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  netnstest::Lab& Lab() { return *lab_; }
  coordtest::Server& Coord() { return *coord_; }
  const NodeDirs& Dirs(const std::string& machine) const { return dirs_.at(machine); }

  // The program's command line in a machine's namespace, with its folders.
  std::vector<std::string> Argv(const std::string& machine, std::vector<std::string> args) const;
  // Runs the program there: its standard output, or "failed: " and why.
  std::string Cmd(const std::string& machine, std::vector<std::string> args);
  // Runs the program there with input: standard output and error together,
  // then "[exit N]" and a newline.
  std::string Run(const std::string& machine, std::vector<std::string> args, const std::string& input = {});
  // The service's log under a heading with the machine's name.
  std::string Log(const std::string& machine) const;
  // Brings the machines up at once, each with its auth key and its name as
  // host name, and records their mesh addresses; fails with the answer and
  // log of the first that did not connect.
  errors::Expected<void> Up(const std::vector<std::string>& machines,
                            const std::function<std::string(const std::string& machine)>& keyOf);
  errors::Expected<void> Up(const std::vector<std::string>& machines, const std::string& key) {
    return Up(machines, [&](const std::string&) { return key; });
  }
  // A machine's mesh IPv4 address, once up.
  std::string IP(const std::string& machine) const;

 private:
  explicit Mesh(Options opts);

  Options opts_;
  std::map<std::string, NodeDirs> dirs_;  // outlive the lab, which stops the services first
  std::unique_ptr<netnstest::Lab> lab_;
  std::unique_ptr<coordtest::Server> coord_;
  std::map<std::string, std::string> ip_;
};

}  // namespace qm::meshtest
