#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace gv {
namespace {

TEST(JsonText, FloatsReadAsAPythonProgramPrintsThem) {
  // Floats follow Python's repr: the shortest digits that round-trip, and fixed notation with .0
  // while the decimal exponent is between -4 and 15. Beyond that they use exponent form with at
  // least two exponent digits, so 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16, and 0.00001
  // as 1e-05. Non-finite values print as Infinity and NaN.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},          {0.0, "0.0"},          {-0.0, "-0.0"},
      {0.1, "0.1"},          {-2.5, "-2.5"},        {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},                 {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},    {0.00001, "1e-05"},    {1.25e-7, "1.25e-07"},
      {123456.789, "123456.789"},                   {1e100, "1e+100"},
      {0.30000000000000004, "0.30000000000000004"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(Json(c.v)), c.text) << c.text;
}

TEST(JsonText, SeparatorsOrderAndScalars) {
  Json j;
  j["zeta"] = 1;
  // The largest 64-bit unsigned value must print in full, not as a negative number or a float.
  j["alpha"] = Json::array({true, false, nullptr, -3, 18446744073709551615ull});
  j["mid"] = Json::object();
  j["list"] = Json::array();
  EXPECT_EQ(json_text(j),
            R"({"zeta": 1, "alpha": [true, false, null, -3, 18446744073709551615], "mid": {}, "list": []})");
}

TEST(JsonText, StringsAreAsciiWithEscapes) {
  const struct {
    std::string in;
    const char* text;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\x9cq\xe2\x80\x9d", R"("caf\u00e9 \u2014 \u201cq\u201d")"},
      {"\xf0\x9f\x8e\xb8", R"("\ud83c\udfb8")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(Json(c.in)), c.text) << c.text;
}

TEST(JsonText, KeysAreEscapedToo) {
  Json j;
  j["\xc3\xa9"] = "x";
  EXPECT_EQ(json_text(j), R"({"\u00e9": "x"})");
}

TEST(JsonText, ParseRoundTripKeepsOrderAndFloatness) {
  // The round trip holds only because parsing keeps 1.0 a float and members in written order;
  // sorted keys or an integer 1 would change the text.
  const std::string text = R"({"b": 1.0, "a": [1, 2.5, "x\u00e9"], "c": null})";
  EXPECT_EQ(json_text(parse_json(text)), text);
  EXPECT_THROW(parse_json("{bad"), nlohmann::json::parse_error);
}

TEST(JsonText, TextMemberIsTheMembersTextOnly) {
  // The member comes back only when the root is an object and the member is a string. A missing
  // key, null, a number, an array or a non-object root all yield an empty string.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"base": "https://x/"})", "https://x/"},
      {R"({"base": ""})", ""},
      {R"({"other": "x"})", ""},
      {R"({"base": 7})", ""},
      {R"({"base": null})", ""},
      {R"({"base": ["x"]})", ""},
      {R"(["base"])", ""},
      {R"("base")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_member(parse_json(c.body), "base"), c.want) << c.body;
}

TEST(JsonText, DumpJsonTakesEachOfItsOptions) {
  const Json v = {{"k", "\xc3\xa9"}, {"n", Json::array({1, 2})}};
  Json bad = Json::object();
  bad["s"] = std::string("a\xff" "b");
  const struct {
    const Json* value;
    int indent;
    bool ascii;
    Json::error_handler_t on_bad;
    const char* want;
  } cases[] = {
      {&v, -1, false, Json::error_handler_t::strict, "{\"k\":\"\xc3\xa9\",\"n\":[1,2]}"},
      {&v, -1, true, Json::error_handler_t::strict, R"({"k":"\u00e9","n":[1,2]})"},
      {&v, 2, false, Json::error_handler_t::strict, "{\n  \"k\": \"\xc3\xa9\",\n  \"n\": [\n    1,\n    2\n  ]\n}"},
      {&bad, -1, false, Json::error_handler_t::replace, "{\"s\":\"a\xef\xbf\xbd" "b\"}"},
      {&bad, -1, true, Json::error_handler_t::replace, R"({"s":"a\ufffdb"})"},
      {&bad, -1, false, Json::error_handler_t::ignore, R"({"s":"ab"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(*c.value, c.indent, c.ascii, c.on_bad), c.want) << c.want;
  }
  // The defaults equal compact, non-ASCII, strict output, and strict throws type_error on the
  // invalid byte.
  EXPECT_EQ(dump_json(v), dump_json(v, -1, false, Json::error_handler_t::strict));
  EXPECT_THROW((void)dump_json(bad), nlohmann::json::type_error);
}

TEST(JsonText, IsJsonAcceptsExactlyOneValue) {
  // One complete value with optional surrounding whitespace is accepted. An empty text, an
  // unclosed array, a second value, a trailing comma or single quotes all fail.
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {R"([{"a": 1}, 2.5, "x", null])", true},
      {" 7 ", true},
      {"\"\"", true},
      {"", false},
      {"[1, 2", false},
      {"{\"a\": 1} {}", false},
      {"[1,]", false},
      {"'x'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json(c.text), c.want) << c.text;
}

TEST(JsonText, ErrorRecordHoldsTheMessage) {
  EXPECT_EQ(json_text(error_record("untrusted server")), R"({"error": "untrusted server"})");
}

}  // namespace
}  // namespace gv
