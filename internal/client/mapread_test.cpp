#include "internal/client/mapread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/client/api.h"

namespace qm::client {
namespace {

const std::string kA = R"({"id":"a","name":"alpha","nodeKey":"ka","ipv4":"100.64.0.2","endpoints":["192.0.2.1:41641"],"online":true,"lastSeen":"2026-01-02T03:04:05Z"})";
const std::string kB = R"({"id":"b","name":"beta","nodeKey":"kb","ipv4":"100.64.0.3","endpoints":null,"online":false,"lastSeen":"2026-01-02T03:04:05Z","routes":["10.1.0.0/16"]})";
const std::string kC = R"({"id":"c","name":"gamma","nodeKey":"kc","ipv4":"100.64.0.4","online":true,"lastSeen":"2026-01-02T03:04:05Z"})";
// Beta again, moved to another address.
const std::string kB2 = R"({"id":"b","name":"beta","nodeKey":"kb","ipv4":"100.64.0.9","endpoints":null,"online":false,"lastSeen":"2026-01-02T03:04:05Z","routes":["10.1.0.0/16"]})";

std::string mapText(std::string_view peers, std::string_view more = R"("stun":["stun.test:3478"])") {
  return fmt::format(R"({{"version":3,"domain":"mesh.test","self":{{"nodeKey":"ks","ipv4":"100.64.0.1"}},"peers":{},{}}})",
                     peers, more);
}

// Reads each text in turn with one reader, handing every map back as the map
// loop does, and checks each result (or error) against decoding the whole
// text afresh.
TEST(MapReaderTest, ReadsWhatTheWholeTextGives) {
  struct step {
    std::string name;
    std::string text;
    std::size_t reused;  // peers taken over from the last map
    bool dropOne = false;  // the map is handed back without its first peer
  };
  const std::vector<step> steps = {
      {"first map", mapText("[" + kA + "," + kB + "]"), 0},
      {"the same again", mapText("[" + kA + "," + kB + "]"), 2},
      {"one added in the middle", mapText("[" + kA + "," + kC + "," + kB + "]"), 2},
      {"one changed, order turned", mapText("[" + kC + "," + kB2 + "," + kA + "]"), 2},
      {"the other members change alone", mapText("[" + kC + "," + kB2 + "," + kA + "]", R"("flowLogs":true)"), 3},
      {"blanks around the elements", mapText("[ \n" + kC + " ,\n\t" + kA + "\n]"), 2},
      {"a peer twice", mapText("[" + kA + "," + kA + "]"), 1},
      {"after a doubled peer nothing is taken over", mapText("[" + kA + "]"), 0},
      {"handed back without a peer", mapText("[" + kA + "," + kB + "]"), 1, true},
      {"nothing taken after that", mapText("[" + kA + "," + kB + "]"), 0},
      {"an empty list", mapText("[]"), 0},
      {"null peers", mapText("null"), 0},
      {"no peers member", R"({"version":4,"self":{"ipv4":"100.64.0.1"}})", 0},
      {"a peer written with escapes", mapText("[" + kA + R"(,{"id":"\u0062","name":"b\"eta"}])"), 0},
      {"a null element", mapText("[" + kA + ",null]"), 1},
      {"text after the map", mapText("[" + kA + "]") + "\n{\"more\":1}", 1},
      {"peers named twice", R"({"version":5,"peers":[)" + kA + R"(],"peers":[)" + kB + "]}", 0},
      {"a peer of the wrong type", mapText("[" + kA + R"(,{"online":"yes"}])"), 0},
      {"no comma between peers", mapText("[" + kA + " " + kB + "]"), 0},
      {"a comma before the end", mapText("[" + kA + ",]"), 0},
      {"an unfinished list", R"({"version":6,"peers":[)" + kA, 0},
      {"a broken member beside good peers", mapText("[" + kA + "]", R"("stun":[1])"), 0},
      {"a brace closing the list", mapText("[" + kA + "}"), 0},
      {"good again after errors", mapText("[" + kA + "," + kB + "]"), 0},
      {"and taken over again", mapText("[" + kB + "," + kA + "]"), 2},
  };
  mapReader reader;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    mapResponse want;
    auto wantErr = api::decode(s.text, want);

    reader.Buffer() = s.text;
    mapResponse got;
    got.domain = "left from an earlier map";
    auto err = reader.Read(got);
    ASSERT_EQ(err.has_value(), wantErr.has_value()) << (err ? wantErr.error().message() : err.error().message());
    if (!err) {
      EXPECT_EQ(err.error().message(), wantErr.error().message());
      continue;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(reader.Reused(), s.reused);
    if (s.dropOne) got.peers.erase(got.peers.begin());
    reader.Keep(std::move(got));
  }
}

}  // namespace
}  // namespace qm::client
