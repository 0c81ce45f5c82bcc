#include "internal/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include "internal/clock/time.h"

namespace qm::jsonx {
namespace {

struct Inner {
  std::string name;
  std::uint16_t port = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("name", &Inner::name), Field("port", &Inner::port, OmitEmpty));
  }
};

struct Sample {
  std::string text;
  bool flag = false;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::vector<std::string> always;
  std::optional<std::vector<int>> maybeList;
  std::map<std::string, std::vector<std::string>> byName;
  clock::Time when;
  clock::Time whenSet;
  std::optional<clock::Time> maybeWhen;
  std::optional<bool> maybeFlag;
  Inner inner;
  std::optional<Inner> maybeInner;
  std::vector<Inner> inners;
  Bytes blob;
  Raw raw;
  std::vector<std::array<std::uint16_t, 2>> ranges;
  std::string omitText;
  bool omitFlag = false;
  int omitNumber = 0;
  std::vector<std::string> omitList;
  std::map<std::string, int> omitMap;
  bool operator==(const Sample&) const = default;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("text", &Sample::text), Field("flag", &Sample::flag), Field("big", &Sample::big),
        Field("huge", &Sample::huge), Field("ratio", &Sample::ratio), Field("list", &Sample::list),
        Field("always", &Sample::always, AlwaysList), Field("maybeList", &Sample::maybeList),
        Field("byName", &Sample::byName), Field("when", &Sample::when), Field("whenSet", &Sample::whenSet, OmitZero),
        Field("maybeWhen", &Sample::maybeWhen, OmitEmpty), Field("maybeFlag", &Sample::maybeFlag, OmitEmpty),
        Field("inner", &Sample::inner), Field("maybeInner", &Sample::maybeInner, OmitEmpty),
        Field("inners", &Sample::inners, OmitEmpty), Field("blob", &Sample::blob), Field("raw", &Sample::raw),
        Field("ranges", &Sample::ranges), Field("omitText", &Sample::omitText, OmitEmpty),
        Field("omitFlag", &Sample::omitFlag, OmitEmpty), Field("omitNumber", &Sample::omitNumber, OmitEmpty),
        Field("omitList", &Sample::omitList, OmitEmpty), Field("omitMap", &Sample::omitMap, OmitEmpty));
  }
};

TEST(JsonxTest, EmptyRecordShowsNullsAndOmissions) {
  auto out = Marshal(Sample{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            R"({"text":"","flag":false,"big":0,"huge":0,"ratio":0,"list":null,"always":[],"maybeList":null,)"
            R"("byName":null,"when":"0001-01-01T00:00:00Z","inner":{"name":""},"blob":null,"raw":null,"ranges":null})");
}

Sample filled() {
  Sample s;
  s.text = "a\"b\n";
  s.flag = true;
  s.big = std::numeric_limits<std::int64_t>::min();
  s.huge = std::numeric_limits<std::uint64_t>::max();
  s.ratio = 1.5;
  s.list = {"x"};
  s.maybeList = std::vector<int>{};
  s.byName = {{"z", {"1"}}, {"a", {}}};
  s.when = *clock::Time::Parse("2024-05-01T10:00:00.25+02:00");
  s.whenSet = clock::Time::Unix(0);
  s.maybeWhen = clock::Time();
  s.maybeFlag = false;
  s.inner = {"in", 80};
  s.maybeInner = Inner{};
  s.inners = {{"a", 1}};
  s.blob = {0, 1, 2, 0xff};
  s.raw = Raw{R"({"k":[1,true]})"};
  s.ranges = {{1, 65535}};
  s.omitText = "t";
  s.omitFlag = true;
  s.omitNumber = -1;
  s.omitList = {""};
  s.omitMap = {{"k", 0}};
  return s;
}

TEST(JsonxTest, FilledRecordIndentedAndBack) {
  Sample s = filled();
  auto out = MarshalIndent(s);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, R"({
  "text": "a\"b\n",
  "flag": true,
  "big": -9223372036854775808,
  "huge": 18446744073709551615,
  "ratio": 1.5,
  "list": [
    "x"
  ],
  "always": [],
  "maybeList": [],
  "byName": {
    "a": [],
    "z": [
      "1"
    ]
  },
  "when": "2024-05-01T10:00:00.25+02:00",
  "whenSet": "1970-01-01T00:00:00Z",
  "maybeWhen": "0001-01-01T00:00:00Z",
  "maybeFlag": false,
  "inner": {
    "name": "in",
    "port": 80
  },
  "maybeInner": {
    "name": ""
  },
  "inners": [
    {
      "name": "a",
      "port": 1
    }
  ],
  "blob": "AAEC/w==",
  "raw": {
    "k": [
      1,
      true
    ]
  },
  "ranges": [
    [
      1,
      65535
    ]
  ],
  "omitText": "t",
  "omitFlag": true,
  "omitNumber": -1,
  "omitList": [
    ""
  ],
  "omitMap": {
    "k": 0
  }
})");
  Sample back;
  auto r = Unmarshal(*out, back);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  s.raw.text = R"({"k":[1,true]})";
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.when.Offset(), 7200);
}

// Marshal and MarshalIndent write the text directly; it is the text of the
// document form, byte for byte, for every kind of member and text.
TEST(JsonxTest, DirectTextIsTheDocumentsText) {
  Sample escapes;
  escapes.text = std::string("ctl \0\x01\x1f\x7f tab\t bs\\ q\" \b\f\r", 24) + "\xc3\xa9 \xe2\x82\xac bad\xff\xfe end";
  escapes.list = {"", "\xf0\x9f\x98\x80", "a\nb"};
  escapes.byName = {{"k\"ey", {"v"}}, {"\xc3\xa9", {}}};
  Sample nested = filled();
  nested.raw = Raw{R"({"deep":{"list":[1,{"x":null}],"empty":{},"none":[]}})"};
  nested.inners = {{"a", 1}, {"", 0}, {"c\u00e9", 65535}};
  nested.ratio = -0.000125;
  struct Case {
    const char* name;
    Sample value;
  };
  for (const Case& c : {Case{"empty", Sample{}}, Case{"filled", filled()}, Case{"escapes", escapes},
                        Case{"nested raw", nested}}) {
    SCOPED_TRACE(c.name);
    auto doc = ToJson(c.value);
    ASSERT_TRUE(doc.has_value());
    for (int indent : {-1, 2}) {
      auto text = indent < 0 ? Marshal(c.value) : MarshalIndent(c.value);
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, detail::dump(*doc, indent)) << "indent " << indent;
    }
  }
  // A list and a map at the top, as the local API answers some calls.
  std::vector<Inner> list = {{"a", 1}, {"b", 0}};
  std::map<std::string, std::vector<Inner>> byName = {{"x", list}, {"y", {}}};
  EXPECT_EQ(*MarshalIndent(list), detail::dump(*ToJson(list), 2));
  EXPECT_EQ(*Marshal(byName), detail::dump(*ToJson(byName), -1));
  EXPECT_EQ(*MarshalIndent(byName), detail::dump(*ToJson(byName), 2));
  // Errors stay errors.
  Sample nan;
  nan.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(nan).has_value());
  Sample badRaw;
  badRaw.raw = Raw{"{"};
  EXPECT_FALSE(MarshalIndent(badRaw).has_value());
}

// A list written from its elements one by one gives the text of the record
// holding that list, whatever the list's mark (null, [] or left out when
// empty); the record's own list is not read, and each element is set afresh
// in the one value that is reused.
TEST(JsonxTest, ListFromElementsIsTheRecordsText) {
  const std::vector<Inner> elems = {{"a", 1}, {"", 0}, {"c", 2}};
  for (auto member : {&Sample::list, &Sample::always, &Sample::omitList}) {
    for (std::size_t count : {0u, 1u, 3u}) {
      SCOPED_TRACE(fmt::format("count {}", count));
      Sample held = filled();
      held.*member = {"stale"};
      Sample want = filled();
      (want.*member).clear();
      for (std::size_t i = 0; i < count; ++i) (want.*member).push_back(elems[i].name + "!");
      auto text = MarshalListFrom(held, member, count, [&](std::size_t i, std::string& e) { e = elems[i].name + "!"; });
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, *Marshal(want));
    }
  }
  // Records as elements: a member that one element sets and the next leaves
  // empty is written empty.
  Sample held = filled();
  Sample want = filled();
  want.inners = elems;
  auto text = MarshalListFrom(held, &Sample::inners, elems.size(), [&](std::size_t i, Inner& e) {
    e.name = elems[i].name;
    e.port = elems[i].port;
  });
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, *Marshal(want));
  // An element that cannot be written fails as Marshal does.
  Sample nan = filled();
  nan.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(MarshalListFrom(nan, &Sample::list, 0, [](std::size_t, std::string&) {}).error().message(),
            Marshal(nan).error().message());
}

TEST(JsonxTest, DecodingIsLenient) {
  Sample s;
  s.text = "kept";
  s.list = {"cleared"};
  s.maybeFlag = true;
  auto r = Unmarshal(R"({"unknown":{"deep":[1,2]},"list":null,"maybeFlag":null,"flag":null,"inner":{"extra":1,"name":"n"}})",
                     s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(s.text, "kept");  // missing member: untouched
  EXPECT_TRUE(s.list.empty());
  EXPECT_FALSE(s.maybeFlag.has_value());
  EXPECT_FALSE(s.flag);
  EXPECT_EQ(s.inner.name, "n");

  // A type error is reported, and the other members are still decoded.
  Sample t;
  auto bad = Unmarshal(R"({"flag":"yes","text":"ok","big":2})", t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field flag of type bool");
  EXPECT_EQ(t.text, "ok");
  EXPECT_EQ(t.big, 2);
}

TEST(JsonxTest, DecodeErrors) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"text":"abc)", "unexpected end of JSON input"},
      {R"({"text":)", "unexpected end of JSON input"},
      {R"({"text":"a"} x)", "invalid character 'x' at offset 13 of JSON input"},
      {R"({"text":'a'})", "invalid character '\\'' at offset 8 of JSON input"},
      {"[1]", "json: cannot unmarshal array into value of type object"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into field big of type int64"},
      {R"({"huge":-1})", "json: cannot unmarshal number -1 into field huge of type uint64"},
      {R"({"inner":{"port":70000}})", "json: cannot unmarshal number 70000 into field inner.port of type uint16"},
      {R"({"ranges":[[1,"2"]]})", "json: cannot unmarshal string into field ranges of type uint16"},
      {R"({"list":"x"})", "json: cannot unmarshal string into field list of type []string"},
      {R"({"ratio":1e400})", "json: number 1e400 out of range"},
      {R"({"text":5})", "json: cannot unmarshal number 5 into field text of type string"},
      {R"({"when":7})", "json: cannot unmarshal number 7 into field when of type string"},
      {R"({"when":"yesterday"})", "parsing time \"yesterday\" as RFC 3339: bad date or time"},
      {R"({"blob":"AAE"})", "illegal base64 data at input byte 0"},
      {R"({"blob":"AA=C"})", "illegal base64 data at input byte 2"},
      {std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = Unmarshal(c.input, s);
    ASSERT_FALSE(r.has_value()) << c.input.substr(0, 40);
    EXPECT_EQ(r.error().message(), c.message) << c.input.substr(0, 40);
  }
}

// Unmarshal reads plain text straight into the record; whatever it is not
// sure of goes the document's way. Either way the record and the error are
// those of decoding the parsed document.
TEST(JsonxTest, DirectReadingAgreesWithTheDocument) {
  auto seed = [] {
    Sample s;
    s.text = "old";
    s.big = 7;
    s.list = {"old"};
    s.byName = {{"k", {"old"}}};
    s.inner = {"old", 9};
    s.maybeInner = Inner{"old", 8};
    s.maybeFlag = true;
    s.raw = Raw{"[0]"};
    return s;
  };
  Sample filled = seed();
  filled.when = clock::Time::Unix(1700000000, 5);
  filled.maybeWhen = filled.when;
  filled.inners = {{"a", 1}, {"b\"\\\n\x01", 0}};
  filled.blob = {0, 1, 255};
  filled.ranges = {{1, 2}, {3, 65535}};
  filled.huge = 18446744073709551615u;
  filled.big = -9223372036854775807 - 1;
  filled.ratio = -0.125;
  filled.omitMap = {{"x", -3}};
  const std::string marshalled = *MarshalIndent(filled);

  struct Case {
    std::string input;
    bool direct;  // read without the document
  };
  const Case cases[] = {
      {marshalled, true},
      {*Marshal(Sample{}), true},
      {R"({"text":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z","inner":{"name":"é😀"}})", true},
      {" \n\t{ \"text\" : \"x\" , \"list\" : [ \"a\" , \"b\" ] , \"big\" : -0 }\r\n", true},
      {R"({"unknown":{"deep":[1,-2.5e-3,true,false,null,"s",{}],"e":[]},"flag":true,"x":1E+2})", true},
      {R"({"text":null,"list":null,"maybeList":null,"byName":null,"maybeFlag":null,"maybeInner":null,"blob":null,"raw":null,"when":null,"inner":null})", true},
      {R"({"maybeList":[],"maybeInner":{"port":3},"byName":{"a":["x"],"b":[]},"ranges":[[1,2,3],[4]]})", true},
      {R"({"ratio":12,"huge":0,"big":9223372036854775807})", true},
      {R"({"ratio":1e-2,"raw": { "a" : [1, 2.50, "x", {"b":null}] }})", true},
      {R"({"byName":{"a":["x"],"a":["y"]}})", true},
      {R"({"inners":[{"name":"a,]}\"[\\"},{"name":"b","port":2} , {"name":"{,"}],"text":"]"})", true},
      {R"({"inners":[ ]})", true},
      {"{}", true},
      // Left to the document's way.
      {R"({"inner":{"name":"a","port":1},"inner":{"name":"b"}})", false},
      {"\xEF\xBB\xBF{\"text\":\"bom\"}", false},
      {"{\"text\":\"a\xff" "b\"}", false},
      {R"({"text":"\ud800"})", false},
      {R"({"text":"\udc00x"})", false},
      {R"({"text":"a\x"})", false},
      {"{\"text\":\"tab\there\"}", false},
      {R"({"big":01})", false},
      {R"({"big":1.0})", false},
      {R"({"huge":18446744073709551616})", false},
      {R"({"inner":{"port":65536}})", false},
      {R"({"ratio":1e400})", false},
      {R"({"x":1e400})", false},
      {R"({"flag":"true"})", false},
      {R"({"blob":"AAE"})", false},
      {R"({"when":"yesterday"})", false},
      {R"({"list":["a",]})", false},
      {R"({"text":"a",})", false},
      {R"({"text":"a"} {})", false},
      {R"({"text":"a")", false},
      {"[]", false},
      {"", false},
      {"nul", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    Sample direct = seed(), viaDoc = seed();
    auto a = Unmarshal(c.input, direct);
    errors::Expected<void> b;
    if (auto j = Parse(c.input); !j) b = std::unexpected(j.error());
    else b = FromJson(*j, viaDoc);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message());
    }
    EXPECT_TRUE(direct == viaDoc);
    // With the room of its lists of records counted first: the same, and
    // the count exact (no room left over, none added while reading).
    Sample sized = seed();
    auto l = UnmarshalLarge(c.input, sized);
    EXPECT_EQ(l.has_value(), a.has_value());
    EXPECT_TRUE(sized == direct);
    if (c.direct) {
      EXPECT_EQ(sized.inners.capacity(), sized.inners.size());
    }
    Sample probe = seed();
    EXPECT_EQ(detail::readDirect(c.input, probe), c.direct);
    if (!c.direct) {
      EXPECT_TRUE(probe == seed());  // giving up leaves the record as it was
    }
  }
  Sample back;
  ASSERT_TRUE(Unmarshal(marshalled, back).has_value());
  EXPECT_TRUE(back == filled);
}

TEST(JsonxTest, InvalidUTF8IsReplaced) {
  Sample s;
  auto r = Unmarshal("{\"text\":\"a\xff" "b\xed\xa0\x80" "c\xe2\x82\"}", s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(s.text, "a\uFFFDb\uFFFD\uFFFD\uFFFDc\uFFFD\uFFFD");

  Inner bad{"x\xc3(y", 0};
  auto out = Marshal(bad);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"name\":\"x\uFFFD(y\"}");
}

TEST(JsonxTest, NumbersAndRawEncoding) {
  struct Num {
    double v = 0;
    static constexpr auto jsonFields() { return std::make_tuple(Field("v", &Num::v)); }
  };
  EXPECT_EQ(*Marshal(Num{12.0}), R"({"v":12})");
  EXPECT_EQ(*Marshal(Num{0.25}), R"({"v":0.25})");
  EXPECT_EQ(*Marshal(Num{-3.0}), R"({"v":-3})");
  auto nan = Marshal(Num{std::nan("")});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(Num{-INFINITY}).error().message(), "json: unsupported value: -Inf");

  Sample s;
  s.raw.text = "{not json";
  EXPECT_FALSE(Marshal(s).has_value());
}

TEST(JsonxTest, Base64) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& [plain, coded] : good) {
    EXPECT_EQ(EncodeBase64(plain), coded);
    auto back = DecodeBase64(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zm-v", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qm::jsonx
