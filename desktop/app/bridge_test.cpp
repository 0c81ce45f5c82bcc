#include "desktop/app/bridge.h"

#include <gtest/gtest.h>

namespace qm::desktop::bridge {
namespace {

// What the page sends for each parameter type, and what the handler reads:
// a member of another type, or none, reads as the type's empty value.
TEST(BridgeArguments, MissingOrOtherTypesReadAsEmpty) {
  const Json typed = Json::parse(R"(["box", true, 1280.9, ["a", 1, "b", null], {"fqdn": "x"}])");
  const Json wrong = Json::parse(R"([7, "true", "1280", "a", null])");
  struct Row {
    const Json& args;
    std::string text;
    bool on;
    long long n;
    std::vector<std::string> list;
    Json value;
  } rows[] = {
      {typed, "box", true, 1280, {"a", "b"}, Json::parse(R"({"fqdn": "x"})")},
      {wrong, "", false, 0, {}, nullptr},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Arg<std::string>(r.args, 0), r.text) << r.args;
    EXPECT_EQ(Arg<bool>(r.args, 1), r.on) << r.args;
    EXPECT_EQ(Arg<long long>(r.args, 2), r.n) << r.args;
    EXPECT_EQ(Arg<std::vector<std::string>>(r.args, 3), r.list) << r.args;
    EXPECT_EQ(Arg<Json>(r.args, 4), r.value) << r.args;
  }
  // Numbers: a fraction cut off, beyond the type's range 0.
  const Json numbers = Json::parse(R"([-3.9, 1e300, -1e300, 18446744073709551615, 9007199254740993, -9007199254740993])");
  const long long want[] = {-3, 0, 0, 0, 9007199254740993, -9007199254740993};
  for (std::size_t i = 0; i < std::size(want); i++) EXPECT_EQ(Arg<long long>(numbers, i), want[i]) << numbers[i];
  // Past the end, or no list at all.
  for (const Json& args : {Json::array(), Json::object(), Json()}) {
    EXPECT_EQ(Arg<std::string>(args, 0), "");
    EXPECT_FALSE(Arg<bool>(args, 0));
    EXPECT_EQ(Arg<long long>(args, 0), 0);
    EXPECT_TRUE(Arg<std::vector<std::string>>(args, 0).empty());
    EXPECT_TRUE(Arg<Json>(args, 0).is_null());
  }
}

}  // namespace
}  // namespace qm::desktop::bridge
