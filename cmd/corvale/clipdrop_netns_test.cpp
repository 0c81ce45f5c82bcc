// The shared clipboard and file drops end to end: three services with the
// packet engine, each the real program in a network namespace of its own,
// joined through the test coordination server in a fourth. alpha and beta
// belong to one user, gamma to another. Copies and files go between alpha
// and beta over the mesh; gamma is refused by beta's peer port itself, not
// only by its own commands; names a sender chooses cannot leave beta's drop
// folder or follow a link out of it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/client/records/state.h"
#include "internal/daemon/owner.h"
#include "internal/files/files.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/mesh/mesh.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Files in a folder, by name.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The service drops files in the home of the node's owner: here, where
// root brings the nodes up, the user of the seat's active session if there
// is one, else its own HOME, which the test points at a folder of its own.

TEST(ClipDropNetnsTest, CopiesAndFilesGoBetweenOneUsersMachinesOnly) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount", "env", "curl"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (daemon::ActiveSeatUser()) GTEST_SKIP() << "a user is signed in on this machine's seat: drops would land in their home";

  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  auto started = meshtest::Mesh::Start({.prefix = "qmclip",
                                        .machines = names,
                                        .program = QM_CORVALE_BIN,
                                        .net = "10.96",
                                        .env = [](const std::string&, const meshtest::NodeDirs& dirs) {
                                          fs::create_directories(dirs.dir / "home");
                                          return std::vector<std::string>{"HOME=" + (dirs.dir / "home")};
                                        }});
  ASSERT_TRUE(started) << started.error().message();
  meshtest::Mesh& mesh = **started;
  netnstest::Lab& lab = mesh.Lab();
  coordtest::Server* coord = &mesh.Coord();
  const std::string amy = coord->AddAuthKey({}, false, "amy@example.com");
  const std::string cal = coord->AddAuthKey({}, false, "cal@example.com");
  auto up = mesh.Up(names, [&](const std::string& n) { return n == "gamma" ? cal : amy; });
  ASSERT_TRUE(up) << up.error().message();
  auto home = [&](const std::string& n) { return fs::path(mesh.Dirs(n).dir / "home"); };
  // A command's standard output and error together, and its exit status.
  auto cmd = [&](const std::string& n, std::vector<std::string> args, std::optional<std::string> input = {}) {
    return mesh.Run(n, std::move(args), input.value_or(""));
  };
  // A raw request to a peer port over the mesh: the answer's body and status.
  auto post = [&](const std::string& from, const std::string& to, const std::string& path,
                  std::vector<std::string> headers, const std::string& body) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "[%{http_code}]", "--data-binary", "@-"};
    for (auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(std::move(h));
    }
    argv.push_back(fmt::format("http://{}:41115{}", mesh.IP(to), path));
    auto r = lab.Exec(from, argv, body);
    return r ? *r : "failed: " + r.error().message();
  };
  auto dropAs = [&](const std::string& from, const std::string& escapedName, const std::string& body) {
    return post(from, "beta", "/drop/v0", {"X-Drop-Name: " + escapedName, "Content-Type: application/octet-stream"},
                body);
  };

  // A copy on alpha reaches beta once beta's peer port is up and alpha sees
  // beta online.
  std::string o;
  EXPECT_TRUE(Eventually([&] {
    o = cmd("alpha", {"clipboard", "copy"}, "hello from alpha\n");
    return o == "Copied to beta.\n[exit 0]\n";
  })) << o << mesh.Log("alpha") << mesh.Log("beta");
  EXPECT_EQ(cmd("beta", {"clipboard", "paste"}), "hello from alpha[exit 0]\n");

  // A waiting paste returns with the next copy; alpha copies until it does,
  // since the wait may begin after any one copy.
  auto waiting = std::async(std::launch::async, [&] { return cmd("beta", {"clipboard", "paste", "--wait"}); });
  EXPECT_TRUE(Eventually([&] {
    (void)cmd("alpha", {"clipboard", "copy"}, "second copy\n");
    return waiting.wait_for(500ms) == std::future_status::ready;
  }));
  EXPECT_EQ(waiting.get(), "second copy[exit 0]\n");

  // An image goes byte for byte.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
                        "\0\0\0\x0aIDATx\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
                        67);
  EXPECT_EQ(cmd("alpha", {"clipboard", "copy"}, png), "Copied to beta.\n[exit 0]\n");
  EXPECT_EQ(cmd("beta", {"clipboard", "paste"}), png + "[exit 0]\n");

  // A secret stays where it was copied.
  o = cmd("alpha", {"clipboard", "copy"}, "ghp_4Nq8ZrT2xLw9KcV1mB7yHs3PdF6gJ0aEuQ5i\n");
  EXPECT_EQ(o,
            "quillmere: not sent: It looks like a secret (a key, a token or a password), so it stays on this "
            "computer.\n[exit 1]\n");
  // Each text and image sent went to the workspace's clipboard history too;
  // the refused secret did not.
  // (The waiting paste's loop may have sent one copy more than once.)
  auto calls = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& c : coord->Feature().Calls()) {
      if (c.method == "POST" && c.target == target && (out.empty() || out.back() != c.body)) out.push_back(c.body);
    }
    return out;
  };
  const std::string pngBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAACklEQVR4nGMAAQAABQABDQottAAAAABJRU5ErkJggg==";
  EXPECT_EQ(calls("/machine/clipboard"), (std::vector<std::string>{R"({"text":"hello from alpha"})",
                                                                   R"({"text":"second copy"})",
                                                                   R"({"image":")" + pngBase64 + R"("})"}));

  // A file from alpha lands in beta's drop folder under its name, with the
  // mode the receiver gives, not the sender's.
  const fs::path drops = home("beta") / "Quillmere Drops";
  const fs::path report = mesh.Dirs("alpha").dir / "report.txt";
  {
    std::ofstream f(report);
    f << "quarterly numbers\n";
  }
  fs::permissions(report, fs::perms::owner_read | fs::perms::owner_write);
  o = cmd("alpha", {"drop", report.string(), "beta"});
  EXPECT_TRUE(o.starts_with("Sent " + report.string() + " to beta (18 bytes in ")) << o << mesh.Log("beta");
  EXPECT_TRUE(o.ends_with(").\n[exit 0]\n")) << o;
  EXPECT_EQ(readFile(drops / "report.txt"), "quarterly numbers\n");
  struct stat st {};
  ASSERT_EQ(::stat((drops / "report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // beta tells the coordination server who sent what.
  EXPECT_TRUE(Eventually([&] { return !calls("/machine/drops").empty(); }));
  EXPECT_EQ(calls("/machine/drops"), std::vector<std::string>{R"({"from":"alpha","name":"report.txt","size":18})"});

  // gamma belongs to another user: its own commands find no machine of
  // that user, and beta's peer port refuses it all the same.
  EXPECT_EQ(cmd("gamma", {"drop", report.string(), "beta"}),
            "quillmere: you have no other devices in this workspace yet\n[exit 1]\n");
  EXPECT_EQ(dropAs("gamma", "theirs.txt", "not yours\n"), "only your own devices can send files to this one\n[403]");
  EXPECT_EQ(post("gamma", "beta", "/clip/v0", {"Content-Type: application/json"}, R"({"text":"hi","at":1})"),
            "only your own machines share a clipboard\n[403]");

  // Hostile names from an own device are made safe inside the folder.
  const fs::path outside = mesh.Dirs("beta").dir / "outside.txt";
  {
    std::ofstream f(outside);
    f << "keep\n";
  }
  fs::create_symlink(outside, drops / "link.txt");
  const std::string longStem(150, 'x');
  struct {
    std::string escaped;  // as the sender puts it in the header
    std::string stored;
  } cases[] = {
      {"..%2Fx", "x"},
      {"..%5C..%5Cnotes.txt", "notes.txt"},
      {"%2Fetc%2Fpasswd", "passwd"},
      {".bashrc", "bashrc"},
      {"link.txt", "link (2).txt"},  // never written through the link
      {"evil%E2%80%AEtxt.exe", "evil_txt.exe"},
      {std::string(300, 'a') + ".txt", std::string(196, 'a') + ".txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropAs("alpha", c.escaped, "hostile\n"), "[204]") << c.escaped;
    EXPECT_EQ(readFile(drops / c.stored), "hostile\n") << c.escaped;
  }
  EXPECT_EQ(readFile(outside), "keep\n");
  EXPECT_EQ(listing(home("beta")), std::set<std::string>{"Quillmere Drops"});
  EXPECT_EQ(listing(mesh.Dirs("beta").dir.path()), (std::set<std::string>{"home", "outside.txt", "run", "state"}));
  EXPECT_EQ(dropAs("alpha", "..%2F..", "x"), "the file needs a name\n[400]");

  // A drop folder replaced by a link is not followed.
  const fs::path elsewhere = mesh.Dirs("beta").dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(drops, home("beta") / "old drops");
  fs::create_directory_symlink(elsewhere, drops);
  o = dropAs("alpha", "through.txt", "x");
  EXPECT_TRUE(o.starts_with("can't save files here: ")) << o;
  EXPECT_TRUE(o.ends_with("[500]")) << o;
  EXPECT_TRUE(listing(elsewhere).empty());
}

}  // namespace
}  // namespace qm::corvale
