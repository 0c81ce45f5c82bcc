#include "internal/client/engine/hints.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::client {
namespace {

namespace fs = std::filesystem;
using NodeKey = sprayHints::NodeKey;

NodeKey key(int n) {
  NodeKey k{};
  k[0] = 0xab;
  k[30] = static_cast<std::uint8_t>(n >> 8);
  k[31] = static_cast<std::uint8_t>(n);
  return k;
}

std::string hexOf(const NodeKey& k) { return fmt::format("{:02x}", fmt::join(k, "")); }

class HintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-hints-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/direct-hints.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& text) { std::ofstream(file_) << text; }
  std::string get() {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string dir_, file_;
};

TEST_F(HintsTest, FirstSuccessWritesTheFile) {
  auto h = loadSprayHints(dir_);
  EXPECT_EQ(h->path(), file_);
  EXPECT_TRUE(h->peers().empty());
  EXPECT_FALSE(fs::exists(file_));

  h->worked(key(1));
  EXPECT_EQ(get(), "[\"" + hexOf(key(1)) + "\"]");
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h->peers(), std::vector<NodeKey>{key(1)});
  EXPECT_EQ(loadSprayHints(dir_)->peers(), std::vector<NodeKey>{key(1)});
}

TEST_F(HintsTest, MissingStateDirectoryIsMade) {
  std::string nested = dir_ + "/state/inner";
  auto h = loadSprayHints(nested);
  h->worked(key(2));
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadSprayHints(nested)->peers(), std::vector<NodeKey>{key(2)});
}

TEST_F(HintsTest, UndecodableFilesGiveNoHintsAndAreReplaced) {
  const std::vector<std::string> texts = {"{\"a\":\"b\"}", "[1, 2]", "not json", "[\"" + hexOf(key(1)) + "\"", ""};
  for (const std::string& text : texts) {
    put(text);
    auto h = loadSprayHints(dir_);
    EXPECT_TRUE(h->peers().empty()) << text;
    h->worked(key(7));
    EXPECT_EQ(get(), "[\"" + hexOf(key(7)) + "\"]") << text;
  }
}

TEST_F(HintsTest, BadEntriesAreSkippedButKept) {
  std::string good = hexOf(key(3));
  std::string upper = hexOf(key(4));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string short63 = good.substr(0, 63);
  std::string nonHex = "zz" + good.substr(2);
  std::string long66 = good + "00";
  put("[\"" + short63 + "\",\"" + nonHex + "\",\"" + good + "\",\"" + long66 + "\",\"" + upper + "\"]");
  auto h = loadSprayHints(dir_);
  EXPECT_EQ(h->peers(), (std::vector<NodeKey>{key(3), key(4)}));
  h->worked(key(5));
  EXPECT_EQ(get(), "[\"" + short63 + "\",\"" + nonHex + "\",\"" + good + "\",\"" + long66 + "\",\"" + upper + "\",\"" +
                       hexOf(key(5)) + "\"]");
}

TEST_F(HintsTest, KeepsTheNewest64AndIgnoresRepeats) {
  auto h = loadSprayHints(dir_);
  for (int i = 0; i < 65; i++) h->worked(key(i));
  std::vector<NodeKey> want;
  for (int i = 1; i < 65; i++) want.push_back(key(i));
  EXPECT_EQ(h->peers(), want);
  EXPECT_EQ(loadSprayHints(dir_)->peers(), want);

  // A repeat does not touch the file at all.
  fs::remove(file_);
  h->worked(key(10));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(h->peers(), want);
}

TEST_F(HintsTest, NoStateDirectoryNeverWrites) {
  auto h = loadSprayHints("");
  EXPECT_TRUE(h->path().empty());
  h->worked(key(1));
  EXPECT_EQ(h->peers(), std::vector<NodeKey>{key(1)});
  EXPECT_FALSE(fs::exists("direct-hints.json"));
}

TEST_F(HintsTest, WriteFailureIsIgnored) {
  // The state "directory" is a plain file, so nothing can be written below it.
  std::string blocked = dir_ + "/blocked";
  std::ofstream(blocked) << "x";
  auto h = loadSprayHints(blocked);
  h->worked(key(1));
  EXPECT_EQ(h->peers(), std::vector<NodeKey>{key(1)});
}

TEST_F(HintsTest, ConcurrentRecordingKeepsEveryKey) {
  auto h = loadSprayHints(dir_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; i++) {
        h->worked(key(t * 8 + i));
        (void)h->peers();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h->peers().size(), 32u);
  EXPECT_EQ(loadSprayHints(dir_)->peers().size(), 32u);
}

}  // namespace
}  // namespace qm::client
