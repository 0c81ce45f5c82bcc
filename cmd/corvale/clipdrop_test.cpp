#include "cmd/corvale/clipdrop.h"

#include <gtest/gtest.h>

namespace qm::corvale {
namespace {

TEST(Drop, SizeText) {
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1600), "2 KB");
  EXPECT_EQ(sizeText(1572864), "1.5 MB");
  EXPECT_EQ(sizeText(3LL << 30), "3.0 GB");
}

TEST(Drop, ElapsedText) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds(1200), "1.2s"},  {milliseconds(300), "300ms"}, {milliseconds(125100), "2m5.1s"},
      {milliseconds(350), "400ms"},  {milliseconds(1249), "1.2s"}, {milliseconds(1960), "2s"},
      {milliseconds(40), "0s"},
  };
  for (const auto& [took, want] : cases) EXPECT_EQ(elapsedText(took), want) << took.count();
}

TEST(Drop, FindPeer) {
  Snapshot s;
  s.self = daemon::SelfView{.name = "desk", .ipv4 = "100.64.0.1", .user = "u1"};
  auto peer = [](std::string name, std::string ip, std::string user) {
    daemon::PeerView p;
    p.name = std::move(name);
    p.fqdn = p.name + ".corp.example.";
    p.ipv4 = std::move(ip);
    p.user = std::move(user);
    return p;
  };
  s.peers = {peer("Laptop", "100.64.0.2", "u1"), peer("theirs", "100.64.0.3", "u2"), peer("nas", "100.64.0.4", "u1")};
  for (auto asked : {"laptop.", " LAPTOP ", "100.64.0.2", "laptop.corp.example", "Laptop.corp.example."}) {
    auto p = findPeer(asked, s);
    ASSERT_TRUE(p.has_value()) << asked;
    EXPECT_EQ(p->name, "Laptop");
  }
  auto other = findPeer("theirs", s);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "you have no device called \"theirs\"; yours are: Laptop, nas");
  s.peers = {peer("theirs", "100.64.0.3", "u2")};
  EXPECT_EQ(findPeer("x", s).error().message(), "you have no other devices in this workspace yet");
  s.self->user.clear();
  EXPECT_EQ(findPeer("x", s).error().message(),
            "this machine has no owner: files and wakes go between one person's own devices");
}

}  // namespace
}  // namespace qm::corvale
