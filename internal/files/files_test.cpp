#include "internal/files/files.h"
#include "internal/files/tempdir.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace qm::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string slurp(const std::string& p) { return ReadFile(p).value().value_or("<missing>"); }

  TempDir tmp_;
  const std::string& dir_ = tmp_.path();
};

TEST_F(FilesTest, ReadFileTellsMissingFromFailed) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  std::ofstream(dir_ + "/f") << std::string("a\0b", 3);
  auto present = ReadFile(dir_ + "/f");
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ(**present, std::string("a\0b", 3));

  auto isDir = ReadFile(dir_);
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().Errno(), EISDIR);
}

TEST_F(FilesTest, WriteCreatesPrivateFoldersAndFile) {
  const std::string target = dir_ + "/a/b/state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{}").has_value());
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  // An existing folder keeps its mode.
  ::chmod((dir_ + "/a/b").c_str(), 0755);
  ASSERT_TRUE(WriteFileAtomic(target, "{\"x\":1}").has_value());
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(slurp(target), "{\"x\":1}");
}

TEST_F(FilesTest, LeftoverTemporaryIsNarrowedAndReplaced) {
  const std::string target = dir_ + "/status.json";
  std::ofstream(target + ".tmp") << "stale leftover that is longer than the new text";
  ::chmod((target + ".tmp").c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(target, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
}

TEST_F(FilesTest, TemporaryThatIsALinkIsRefused) {
  const std::string target = dir_ + "/state.json";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  std::ofstream(target) << "old";
  fs::create_symlink(victim, target + ".tmp");
  auto r = WriteFileAtomic(target, "secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), ELOOP);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "old");
}

TEST_F(FilesTest, ReadDoesNotFollowLinks) {
  std::ofstream(dir_ + "/secret") << "not for you";
  fs::create_symlink(dir_ + "/secret", dir_ + "/state.json");
  auto r = ReadFile(dir_ + "/state.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), ELOOP);
}

// Whatever already sits at the temporary's name is never written through:
// a hard link to another file would otherwise receive the new contents.
TEST_F(FilesTest, TemporaryIsCreatedAfresh) {
  const std::string target = dir_ + "/state.json";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::link(victim.c_str(), (target + ".tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(target, "secret").has_value());
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(modeOf(target), 0600u);

  // A folder in the temporary's place is not removed.
  fs::create_directory(target + ".tmp");
  auto r = WriteFileAtomic(target, "again");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), EEXIST);
  EXPECT_EQ(slurp(target), "secret");
}

TEST_F(FilesTest, CheckOwnedDir) {
  struct Case {
    const char* name;
    mode_t mode;
    mode_t refused;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"private", 0700, S_IWGRP | S_IWOTH, ""},
      {"readable by all", 0755, S_IWGRP | S_IWOTH, ""},
      {"group-writable, group allowed", 0770, S_IWOTH, ""},
      {"group-writable", 0770, S_IWGRP | S_IWOTH, " is writable by its group"},
      {"world-writable", 0777, S_IWOTH, " is writable by other users"},
      {"world-writable and sticky", 01777, S_IWOTH, " is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ + "/" + c.name;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    auto r = CheckOwnedDir(d, c.refused);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), d + c.err);
    }
  }

  fs::create_directory_symlink(dir_ + "/private", dir_ + "/link");
  auto link = CheckOwnedDir(dir_ + "/link", S_IWOTH);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), dir_ + "/link is not a directory");
  EXPECT_EQ(CheckOwnedDir(dir_ + "/none", S_IWOTH).error().Errno(), ENOENT);

  // Another user's folder, even a private one.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  auto r = CheckOwnedDir(other, S_IWOTH);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), other + " belongs to user 65534, not 0");
}

TEST_F(FilesTest, ParentThatIsAFileFails) {
  std::ofstream(dir_ + "/plain") << "x";
  auto r = WriteFileAtomic(dir_ + "/plain/state.json", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mkdir " + dir_ + "/plain: not a directory");
}

TEST_F(FilesTest, ConcurrentWritersNeverTearTheFile) {
  const std::string target = dir_ + "/status.json";
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(std::string(100000, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        if (!WriteFileAtomic(target, bodies[i])) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = slurp(target);
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end());
}

}  // namespace
}  // namespace qm::files

namespace qm::files {
namespace {

// A root program writing into a folder others can write to: a link at the
// target is refused, the file gets the mode asked for and keeps its owner,
// and no temporary is left behind.
TEST(ReplaceFileTest, NeverWritesThroughALink) {
  TempDir dir;
  const std::string victim = dir / "victim", target = dir / "key.pem";
  ASSERT_TRUE(WriteFileAtomic(victim, "root's file"));
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  auto r = ReplaceFile(target, "secret", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), target + " is a symbolic link");
  EXPECT_EQ(ReadFile(victim).value(), "root's file");
  ASSERT_EQ(::unlink(target.c_str()), 0);

  ASSERT_TRUE(ReplaceFile(target, "secret", 0600));
  struct stat st{};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) ASSERT_EQ(::chown(target.c_str(), 1000, 1000), 0);
  ASSERT_TRUE(ReplaceFile(target, "renewed", 0644));
  EXPECT_EQ(ReadFile(target).value(), "renewed");
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (::geteuid() == 0) EXPECT_EQ(st.st_uid, 1000u) << "keeps its owner";

  const std::string folder = dir / "sub";
  ASSERT_TRUE(MkdirAll(folder, 0700));
  ASSERT_FALSE(ReplaceFile(folder, "x", 0600)) << "not a regular file";
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++names;
  EXPECT_EQ(names, 3u) << "victim, key.pem, sub: no temporary left";
}

}  // namespace
}  // namespace qm::files
