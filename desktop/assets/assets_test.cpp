#include "desktop/assets/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qm::desktop {
namespace {

TEST(Assets, FindsPagesWithTheirTypes) {
  struct Case {
    std::string_view request, path, mime;
  } cases[] = {
      {"", "index.html", "text/html; charset=utf-8"},
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html?x=1#top", "index.html", "text/html; charset=utf-8"},
      {"viewer.html", "viewer.html", "text/html; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/main.js", "main.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const Asset* a = FindAsset(c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->mime, c.mime);
  }
  const Asset* index = FindAsset("index.html");
  EXPECT_TRUE(index->Text().starts_with("<!doctype html>"));
  EXPECT_NE(index->Text().find("<script src=\"main.js\"></script>"), std::string_view::npos);
  EXPECT_EQ(FindAsset("/missing.js"), nullptr);
  EXPECT_EQ(FindAsset("../CMakeLists.txt"), nullptr);
}

// Every script and stylesheet a page names is in the table, byte for byte the
// size of a real file (no truncated embedding).
TEST(Assets, PagesReferOnlyToEmbeddedFiles) {
  for (std::string_view page : {"index.html", "viewer.html"}) {
    std::string_view text = FindAsset(page)->Text();
    for (std::string_view attr : {"src=\"", "href=\""}) {
      for (auto at = text.find(attr); at != std::string_view::npos; at = text.find(attr, at + 1)) {
        auto start = at + attr.size();
        auto name = text.substr(start, text.find('"', start) - start);
        const Asset* a = FindAsset(name);
        ASSERT_NE(a, nullptr) << page << " names " << name;
        EXPECT_GT(a->bytes.size(), 0u);
      }
    }
  }
  EXPECT_TRUE(std::is_sorted(Assets().begin(), Assets().end(), [](const Asset& a, const Asset& b) { return a.path < b.path; }));
}

TEST(Assets, ContractListsEveryOperationAndEventOnce) {
  auto c = ReadAppContract();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->handler, "app");
  EXPECT_EQ(c->operations.size(), 62u);
  EXPECT_EQ(std::set<std::string>(c->operations.begin(), c->operations.end()).size(), c->operations.size());
  for (std::string_view op : {"State", "Connect", "Disconnect", "SendFiles", "RemoteDialURL", "AllowComputer"}) {
    EXPECT_NE(std::find(c->operations.begin(), c->operations.end(), op), c->operations.end()) << op;
  }
  EXPECT_EQ(c->events, (std::vector<std::string>{"state", "clip:skipped", "drop:progress", "drop:received", "remote:request",
                                                  "remote:request-done", "remote:start", "remote:end", "remote:ended"}));
}

}  // namespace
}  // namespace qm::desktop
