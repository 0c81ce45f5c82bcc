#include "internal/drop/drop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/drop/clipmsg.h"
#include "internal/clock/clock.h"
#include "internal/files/tempdir.h"
#include "internal/files/fd.h"
#include "internal/netio/http_server.h"
#include "internal/netio/tcp_stream.h"
#include "internal/text/pathsegment.h"

namespace qm::drop {
namespace {

namespace fs = std::filesystem;

TEST(CleanName, Cases) {
  const std::string ext30(30, 'e');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"..\\..\\notes.txt", "notes.txt"},
      {"dir/sub/photo.jpg", "photo.jpg"},
      {"../x", "x"},
      {".bashrc", "bashrc"},
      {"report. ", "report"},
      {" . .. ", ""},
      {"con.txt", "_con.txt"},
      {"LPT9", "_LPT9"},
      {"COM0.txt", "COM0.txt"},
      {"console.txt", "console.txt"},
      {"inv\xe2\x80\xaegpj.exe", "inv_gpj.exe"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d<>:\"|?*", "a_b_c_d_______"},
      {"bad\xff\xfe" "utf8", "bad_utf8"},
      {std::string(296, 'a') + ".txt", std::string(196, 'a') + ".txt"},
      {std::string(270, 'a') + "." + ext30, std::string(200, 'a')},
      // A cut never splits a character: 99 two-byte characters and one byte.
      {"x" + [] { std::string s; for (int i = 0; i < 150; ++i) s += "\xc3\xa9"; return s; }(),
       "x" + [] { std::string s; for (int i = 0; i < 99; ++i) s += "\xc3\xa9"; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

TEST(ClipMsg, Decode) {
  auto m = DecodeClipMsg(R"({"text":"hi","at":5,"sent":7,"other":true})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->text, "hi");
  EXPECT_EQ(LocalTime(*m, 1000), 998);
  EXPECT_FALSE(DecodeClipMsg(R"({"text":5})").has_value());
  EXPECT_FALSE(DecodeClipMsg(R"({"text":"","image":"not base64!"})").has_value());
  EXPECT_FALSE(DecodeClipMsg("[]").has_value());
  // Times that can't tell the copy's age: the receiver's now.
  EXPECT_EQ(LocalTime({.at = 5}, 1000), 1000);
  EXPECT_EQ(LocalTime({.at = 9, .sent = 7}, 1000), 1000);
  EXPECT_EQ(LocalTime({.at = 1000, .sent = 61000}, 5000000), 5000000 - 60000);
  auto text = EncodeClipMsg({.text = "x", .at = 3});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"text":"x","at":3})");
}

// A receiver over a temporary home, with a sender allowed at 100.64.0.2.
struct Fixture {
  files::TempDir home;
  std::string dir = home.path() + "/Quillmere Drops";
  std::vector<std::string> saved;
  Receiver r{
      .Allow =
          [](const std::string& ip) {
            if (ip == "100.64.0.2") return Allowed{.ok = true, .name = "laptop"};
            return Allowed{.refusal = "only your own devices can send files to this one"};
          },
      .Dir = [this]() -> errors::Expected<std::string> { return dir; },
      .Saved = [this](const std::string& path, const std::string& from,
                      std::int64_t n) { saved.push_back(path + " " + from + " " + std::to_string(n)); },
      .maxBytes = 1 << 20,
  };

  netio::Request request(const std::string& name, const std::string& body, std::string from = "100.64.0.2:4000") {
    netio::Request q;
    q.method = "POST";
    q.target = "/drop/v0";
    q.remoteAddr = std::move(from);
    q.headers = {{"X-Drop-Name", text::EscapePathSegment(name)}, {"Content-Length", std::to_string(body.size())}};
    q.body = body;
    return q;
  }
  netio::Response send(const std::string& name, const std::string& body) {
    auto q = request(name, body);
    auto a = r.Admit(q);
    if (a.refuse) return *a.refuse;
    return r.Handle(q);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(Receiver, StoresUnderCleanCollisionFreeNames) {
  Fixture f;
  ::umask(077);  // the receiver sets modes itself
  for (auto name : {"report.pdf", "report.pdf", "Makefile", "Makefile", "archive.tar.gz", "archive.tar.gz",
                    "..\\..\\notes.txt", "empty"}) {
    auto body = std::string(name) == "empty" ? std::string() : std::string("data of ") + name;
    EXPECT_EQ(f.send(name, body).status, 204) << name;
  }
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Makefile", "Makefile (2)", "archive.tar (2).gz", "archive.tar.gz",
                                                 "empty", "notes.txt", "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(f.read("notes.txt"), "data of ..\\..\\notes.txt");
  // Received files are for the receiving user alone.
  struct stat st {};
  ASSERT_EQ(::stat((f.dir + "/report (2).pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(f.saved.size(), 8u);
  EXPECT_EQ(f.saved[1], f.dir + "/report (2).pdf laptop 18");
  ::umask(022);
}

TEST(Receiver, Refusals) {
  Fixture f;
  struct Case {
    const char* what;
    netio::Request req;
    int status;
    std::string body;
  };
  auto noLength = f.request("a.txt", "abc");
  noLength.headers.pop_back();
  auto chunked = f.request("a.txt", "abc");
  chunked.headers = {{"X-Drop-Name", "a.txt"}, {"Transfer-Encoding", "chunked"}};
  auto huge = f.request("a.txt", "");
  huge.headers[1].value = "68719476737";
  auto overLimit = f.request("a.txt", "");
  overLimit.headers[1].value = std::to_string((1 << 20) + 1);
  auto badEscape = f.request("a.txt", "abc");
  badEscape.headers[0].value = "a%zz.txt";
  const Case cases[] = {
      {"stranger", f.request("a.txt", "abc", "100.64.0.9:4000"), 403,
       "only your own devices can send files to this one\n"},
      {"dots only", f.request(" .. . ", "abc"), 400, "the file needs a name\n"},
      {"bad escape", badEscape, 400, "the file needs a name\n"},
      {"no length", noLength, 411, "say how big the file is (Content-Length)\n"},
      {"chunked", chunked, 411, "say how big the file is (Content-Length)\n"},
      {"over 64 GiB", huge, 413, "too big: files up to 64 GB are taken\n"},
      {"over the receiver's limit", overLimit, 413, "too big: files up to 1 MB are taken here\n"},
  };
  for (const auto& c : cases) {
    auto a = f.r.Admit(c.req);
    ASSERT_TRUE(a.refuse.has_value()) << c.what;
    EXPECT_EQ(a.refuse->status, c.status) << c.what;
    EXPECT_EQ(a.refuse->body, c.body) << c.what;
    EXPECT_EQ(f.r.Handle(c.req).status, c.status) << c.what;
  }
  // A body shorter than announced leaves nothing behind.
  auto cut = f.request("cut.bin", "abcdef");
  cut.body = "abc";
  auto resp = f.r.Handle(cut);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "didn't save it: the file was cut short\n");
  EXPECT_TRUE(f.names().empty());
}

// A folder the user keeps (Downloads) keeps its mode; the receiver's own
// folder is made private again when it was opened up.
TEST(Receiver, PrivateFolderIsMadePrivate) {
  for (bool own : {false, true}) {
    Fixture f;
    f.r.PrivateFolder = own;
    fs::create_directory(f.dir);
    ::chmod(f.dir.c_str(), 0755);
    EXPECT_EQ(f.send("a.txt", "x").status, 204);
    struct stat st {};
    ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, own ? 0700u : 0755u) << own;
  }
}

// The free space is checked from the head, with a margin kept free.
TEST(Receiver, RefusesAFileTheDiskHasNoRoomFor) {
  Fixture f;
  const std::uint64_t size = 1000;
  std::uint64_t free = size + kFreeMargin - 1;
  f.r.FreeSpace = [&](const std::string&) { return std::optional(free); };
  auto q = f.request("a.bin", std::string(size, 'x'));
  auto a = f.r.Admit(q);
  ASSERT_TRUE(a.refuse.has_value());
  EXPECT_EQ(a.refuse->status, 500);
  EXPECT_EQ(a.refuse->body, "can't save files here: not enough free space for 1000 bytes (999 bytes free)\n");
  EXPECT_EQ(f.r.Handle(q).status, 500);
  EXPECT_FALSE(fs::exists(f.dir) && !fs::is_empty(f.dir));
  free = size + kFreeMargin;
  a = f.r.Admit(q);
  EXPECT_FALSE(a.refuse.has_value());
  EXPECT_TRUE(a.stream);
  EXPECT_EQ(f.r.Handle(q).status, 204);
}

TEST(Receiver, ThousandthCopyRefused) {
  Fixture f;
  fs::create_directory(f.dir);
  std::ofstream(f.dir + "/a.txt") << "x";
  for (int n = 2; n <= 999; ++n) std::ofstream(f.dir + "/a (" + std::to_string(n) + ").txt") << "x";
  auto resp = f.send("a.txt", "new");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "didn't save it: too many files with that name\n");
  EXPECT_EQ(f.names().size(), 999u);
}

TEST(Receiver, FollowsNoLinks) {
  Fixture f;
  files::TempDir elsewhere;
  // The drop folder itself is a link out of the home.
  fs::create_directory_symlink(elsewhere.path(), f.dir);
  auto resp = f.send("a.txt", "x");
  EXPECT_EQ(resp.status, 500);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(f.dir);
  // A link inside the folder under the file's name is not written through.
  fs::create_directory(f.dir);
  fs::create_symlink(elsewhere.path() + "/victim", f.dir + "/a.txt");
  EXPECT_EQ(f.send("a.txt", "x").status, 204);
  EXPECT_FALSE(fs::exists(elsewhere.path() + "/victim"));
  EXPECT_EQ(f.read("a (2).txt"), "x");
}

TEST(Receiver, SimultaneousDropsOfOneNameAllLand) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> saved;
  f.r.Saved = [&](const std::string& path, const std::string&, std::int64_t) {
    std::lock_guard l(mu);
    saved.push_back(path);
  };
  constexpr int kSenders = 8;
  std::vector<std::thread> senders;
  std::vector<int> status(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] { status[i] = f.send("same.txt", std::string(4096, static_cast<char>('a' + i))).status; });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(status, std::vector<int>(kSenders, 204));
  // Every transfer has a name of its own and its whole body; no temporary
  // file is left.
  auto names = f.names();
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kSenders));
  EXPECT_EQ(names[0], "same (2).txt");
  EXPECT_EQ(names.back(), "same.txt");
  std::set<char> bodies;
  for (const auto& n : names) {
    auto body = f.read(n);
    ASSERT_EQ(body.size(), 4096u) << n;
    EXPECT_EQ(body, std::string(4096, body[0])) << n;
    bodies.insert(body[0]);
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kSenders));
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(kSenders));
}

// A receiver served on loopback, as a peer's is on its mesh address, that
// takes files of up to 1 MiB from anyone.
struct Served : Fixture {
  std::unique_ptr<netio::HTTPServer> srv;
  Served() {
    r.Allow = [](const std::string&) { return Allowed{.ok = true, .name = "laptop"}; };
    r.Saved = nullptr;
    netio::ServerOptions so;
    so.onHead = [this](const netio::Request& head) { return r.Admit(head); };
    auto s = netio::HTTPServer::Listen(
        "127.0.0.1:0", [this](const task::Context&, const netio::Request& q) { return r.Handle(q); }, so);
    if (s) srv = std::move(*s);
  }
  std::string url() const { return "http://" + srv->Address() + std::string(kDropPath); }
};

std::string makeFile(const std::string& path, std::uint64_t size, char fill = '\0') {
  std::ofstream out(path, std::ios::binary);
  if (fill != '\0') out << std::string(size, fill);
  out.close();
  fs::resize_file(path, size);  // sparse beyond what was written
  return path;
}

// The process's peak resident memory in KiB since the last reset.
std::uint64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(Sender, StreamsFilesWithoutHoldingThem) {
  Served f;
  ASSERT_TRUE(f.srv);
  files::TempDir d;
  // Refused from its head alone: the sender reads no more than it sends
  // before the answer.
  auto big = makeFile(d.path() + "/big.iso", 512ULL << 20);
  resetPeak();
  const auto before = peakKiB();
  auto r = SendFileTo(task::Context(), f.url(), big, "", nullptr);
  const auto grew = peakKiB() - before;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "too big: files up to 1 MB are taken here");
  EXPECT_LT(grew, 64u << 10) << "KiB more at the peak";

  // A read that fails ends the send with its own error.
  auto failing = [calls = 0](char* buf, std::size_t n) mutable -> errors::Expected<std::size_t> {
    if (calls++ > 0) return errors::Fail("the disk went away");
    n = std::min<std::size_t>(n, 100);
    std::memset(buf, 'x', n);
    return n;
  };
  r = SendReaderTo(task::Context(), f.url(), "a.bin", failing, 1000, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the disk went away");
}

TEST(Sender, ReportsProgressAsItReads) {
  Served f;
  ASSERT_TRUE(f.srv);
  files::TempDir d;
  const std::int64_t size = 1 << 20;
  auto path = makeFile(d.path() + "/photo.raw", size, 'p');
  clock::FakeClock clk;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  // Time passes between reads: each read reports.
  auto progress = [&](std::int64_t sent, std::int64_t total) {
    reports.emplace_back(sent, total);
    clk.Advance(std::chrono::milliseconds(250));
  };
  ASSERT_TRUE(SendFileTo(task::WithClock(task::Context(), clk), f.url(), path, "", progress).has_value());
  EXPECT_EQ(f.read("photo.raw"), std::string(size, 'p'));
  ASSERT_GT(reports.size(), 2u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, size);
    EXPECT_GT(reports[i].first, i == 0 ? 0 : reports[i - 1].first) << i;
  }
  EXPECT_EQ(reports.back().first, size);
}

// A file much larger than the memory a drop may take streams through:
// the receiver's peak memory grows by a small part of it, the file lands
// whole, and a body that breaks off leaves nothing behind.
TEST(Receiver, StreamsBodiesToDisk) {
  Served f;
  ASSERT_TRUE(f.srv);
  f.r.maxBytes = kMaxDropBytes;
  files::TempDir d;
  const std::uint64_t size = 128ULL << 20;
  auto path = makeFile(d.path() + "/disk.img", size);
  resetPeak();
  const auto before = peakKiB();
  auto r = SendFileTo(task::Context(), f.url(), path, "", nullptr);
  const auto grew = peakKiB() - before;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(grew, 32u << 10) << "KiB more at the peak";
  EXPECT_EQ(fs::file_size(f.dir + "/disk.img"), size);

  auto conn = netio::TCPStream::Dial(task::Context(), f.srv->Address());
  ASSERT_TRUE(conn);
  std::string head = "POST /drop/v0 HTTP/1.1\r\nHost: h\r\nX-Drop-Name: cut.bin\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(5000, 'c');
  ASSERT_TRUE((*conn)->Write(task::Context(), std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())));
  (*conn)->CloseWrite();
  std::string answer;
  std::array<std::uint8_t, 4096> buf;
  while (auto n = (*conn)->Read(task::Context(), buf)) answer.append(reinterpret_cast<char*>(buf.data()), *n);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_TRUE(answer.ends_with("didn't save it: the file was cut short\n")) << answer;
  EXPECT_EQ(f.names(), std::vector<std::string>{"disk.img"});
}

// A receiver that takes the body and never answers is given up on 120 s
// after the last byte went out, not before.
TEST(Sender, GivesUpOnAnAnswerAfterTwoMinutes) {
  auto ln = netio::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  files::Fd listener(*ln);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("http://127.0.0.1:{}/drop/v0", ntohs(addr.sin_port));
  const std::string body(100000, 'b');
  std::promise<void> gotAll;
  std::thread mute([&] {
    files::Fd c(::accept(listener.get(), nullptr, nullptr));
    std::string in;
    char buf[65536];
    while (in.size() < body.size() || in.find("\r\n\r\n") == std::string::npos ||
           in.size() - in.find("\r\n\r\n") - 4 < body.size()) {
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    gotAll.set_value();
    while (::read(c.get(), buf, sizeof buf) > 0) {
    }
  });
  clock::FakeClock clk;
  std::promise<errors::Expected<void>> result;
  std::thread sender([&] {
    std::size_t off = 0;
    auto reader = [&](char* buf, std::size_t n) -> errors::Expected<std::size_t> {
      n = std::min(n, body.size() - off);
      std::memcpy(buf, body.data() + off, n);
      off += n;
      return n;
    };
    result.set_value(SendReaderTo(task::WithClock(task::Context(), clk), url, "a.bin", reader,
                                  static_cast<std::int64_t>(body.size()), nullptr));
  });
  auto done = result.get_future();
  gotAll.get_future().wait();
  ASSERT_TRUE(clk.WaitForTimers(1));
  clk.Advance(std::chrono::seconds(120) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clk.Timers(), 1u) << "no end before 120 s";
  clk.Advance(std::chrono::nanoseconds(1));
  auto r = done.get();
  sender.join();
  ::shutdown(listener.get(), SHUT_RDWR);
  mute.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "it didn't answer: is it on, connected, and running a version from 0.8.7?");
}

TEST(Sender, RefusesBeforeSending) {
  files::TempDir d;
  auto folder = SendVia(task::Context(), "127.0.0.1", d.path(), "", nullptr);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), d.path() + " is a folder: send the files in it, or zip it first");
  auto nothing = [](char*, std::size_t) -> errors::Expected<std::size_t> { return 0; };
  auto noName = SendReaderVia(task::Context(), "127.0.0.1", "..", nothing, 1, nullptr);
  ASSERT_FALSE(noName.has_value());
  EXPECT_EQ(noName.error().message(), "\"..\" can't be a file name");
  EXPECT_EQ(answerText(403, "403 Forbidden", "  no thanks \n"), "no thanks");
  EXPECT_EQ(answerText(403, "403 Forbidden", ""), "403 Forbidden");
}

}  // namespace
}  // namespace qm::drop
