/*
 * Checks the JSON reader and writer against literal texts. The read tests cover accepted and
 * refused input, kept raw text, decoded values and text fields. The write tests compare whole
 * output strings, so a change in spacing, member order, escaping or number format shows up as a
 * mismatch.
 */
#include "internal/formats/json.h"

#include <gtest/gtest.h>

namespace tarvex::formats::json {
namespace {

TEST(JsonReadTest, TopShapesAndErrors) {
  auto obj = ParseTop(R"( {"id": 1.50 , "ID":"x", "method":"ping"} )");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->shape, Shape::kObject);
  ASSERT_EQ(obj->members.size(), 3u);
  EXPECT_EQ(obj->members[0].raw, "1.50");
  EXPECT_EQ(FindMember(obj->members, "id")->raw, "\"x\"");  // last match wins
  EXPECT_EQ(FindMember(obj->members, "Method")->raw, "\"ping\"");
  EXPECT_EQ(FindMember(obj->members, "params"), nullptr);

  EXPECT_EQ(ParseTop("null")->shape, Shape::kNull);
  EXPECT_EQ(ParseTop("[1,2]")->shape, Shape::kArray);
  // {"a":01} fails because a leading zero ends the number, and the string with \t holds a real
  // tab, which JSON allows only as an escape.
  for (std::string bad :
       {"", "\n", "{", "{\"a\":}", "{} x", "[1,]", "{\"a\":01}", "nul", "\"a\tb\"", "{'a':1}", "\"\\x\""}) {
    EXPECT_FALSE(ParseTop(bad)) << bad;
  }
}

TEST(JsonReadTest, DecodeDynamicValues) {
  auto v = Decode(R"({"a":[1,2.5,"x",null,true],"a":{"k":"\u00e9\ud83d\ude00"},"s":"\ud800"})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["a"].is_object());  // last duplicate wins
  EXPECT_EQ((*v)["a"]["k"], "\u00e9\U0001F600");
  EXPECT_EQ((*v)["s"], "\uFFFD");
  EXPECT_TRUE(Decode("3")->is_number_float());
  EXPECT_EQ(*Decode("\"a\xff\""), "a\uFFFD");
  EXPECT_FALSE(Decode("1e400"));
  EXPECT_EQ(Decode("1e-400")->get<double>(), 0.0);
  std::string deep(20000, '[');
  EXPECT_FALSE(Decode(deep));
  // Balanced brackets leave the depth limit as the only reason to refuse this text; the 500 levels
  // below stay under the limit of 512.
  EXPECT_FALSE(ParseTop(deep + std::string(20000, ']')));
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Decode(fine));
}

TEST(JsonReadTest, StringFieldRules) {
  auto p = ParseTop(R"({"a":"x","b":null,"c":5})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*StringField(FindMember(p->members, "a"), "a"), "x");
  EXPECT_EQ(*StringField(FindMember(p->members, "b"), "b"), "");
  EXPECT_EQ(*StringField(nullptr, "z"), "");
  EXPECT_FALSE(StringField(FindMember(p->members, "c"), "c"));
}

TEST(JsonWriteTest, EscapingAndOrder) {
  Value v = Value::object();
  v["b"] = "<a & b> \u2028\u2029 \"q\" \\ \n\t\x01 / é";
  v["a"] = Value::array({1, 2.5, true, nullptr});
  // The largest 64-bit unsigned value has no exact double, so this fails if integers ever pass
  // through the float writer.
  v["A"] = std::uint64_t{18446744073709551615ULL};
  EXPECT_EQ(
      Encode(v),
      R"({"A":18446744073709551615,"a":[1,2.5,true,null],"b":"\u003ca \u0026 b\u003e \u2028\u2029 \"q\" \\ \n\t\u0001 / é"})");
  std::string out;
  AppendString(out, "bad\xff\xfe!");
  EXPECT_EQ(out, R"("bad\ufffd\ufffd!")");
}

TEST(JsonWriteTest, FloatsAsTheUsualEncoderWritesThem) {
  // 1e20 and 1e21, like 0.000001 and 1e-7, sit on either side of the switch to scientific form.
  struct Case {
    double d;
    std::string want;
  } cases[] = {{1.0, "1"},     {3.9, "3.9"},           {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-0.0, "-0"},    {123456789.0, "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(Value(c.d)), c.want);
}

TEST(JsonWriteTest, RawValuesCompactedWithLiteralsIntact) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"1.50", "1.50"},
      {" -0 ", "-0"},
      {"1e3", "1e3"},
      {"\"a\\u0041<b>\"", "\"a\\u0041\\u003cb\\u003e\""},
      {"{ \"k\" : [ 1 , 2 ] }", "{\"k\":[1,2]}"},
      {"\"x\xff\"", "\"x\xff\""},  // raw bytes pass as they came
      {"\"a&b\xe2\x80\xa8\xe2\x80\xa9\"", "\"a\\u0026b\\u2028\\u2029\""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRaw(out, c.raw);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

TEST(JsonWriteTest, ObjectWriterKeepsTheGivenOrder) {
  std::string out = ObjectWriter()
                        .AddString("z", "<a&b>")
                        .AddRaw("id", " \"x\u0041\" ")
                        .AddValue("m", Value{{"b", 1}, {"a", nullptr}})
                        .AddEncoded("r", "[1,2]")
                        .Finish();
  EXPECT_EQ(out, "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"id\":\"xA\",\"m\":{\"a\":null,\"b\":1},\"r\":[1,2]}");
  EXPECT_EQ(ObjectWriter().Finish(), "{}");
}

}  // namespace
}  // namespace tarvex::formats::json
