/*
 * Checks the JSON readers, the typed field getters, the writer and the repair of broken surrogate
 * escapes. Bad input of any kind shown here must end in a result with an error text, not in an
 * exception or a crash. The strict readers add rules of their own, such as refusing duplicate
 * keys, while the limits on number size and nesting hold for the plain reader as well.
 */
#include <gtest/gtest.h>

#include "base/json.h"

using namespace rorer_edazuri::base;

// With a duplicate key, one reader may keep the first value and another the last, so the document
// is refused outright. Keys are compared within one object, at each depth, and not between
// siblings.
TEST(StrictJson, RefusesWhatALenientReaderWouldTake) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {"  {\"a\":1}\n\t ", true},
      {R"({"a":1,"a":2})", false},            // duplicate key
      {R"({"o":{"k":1,"k":1}})", false},      // duplicate key in a nested object
      {R"([{"k":1},{"k":1}])", true},         // same key in sibling objects is fine
      {R"({"a":1} x)", false},                // trailing text
      {R"({"a":1}{})", false},                // a second value
      {"", false},
      {R"({"a":1,})", false},                 // trailing comma
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(StrictJson, TypedFieldsRefuseNearMisses) {
  // The value of "big" is 2^64 - 1, the largest unsigned 64-bit number. It must come through
  // exactly, which a detour over a double would spoil, and it is too large for the signed getter.
  auto doc = parse_json_strict(R"({"s":"x","n":5,"neg":-1,"f":1.5,"b":true,"z":null,"big":18446744073709551615})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*require_string(*doc, "s"), "x");
  EXPECT_FALSE(require_string(*doc, "n").ok());
  EXPECT_EQ(*require_u64(*doc, "n"), 5u);
  EXPECT_EQ(*require_u64(*doc, "big"), 18446744073709551615ull);
  EXPECT_FALSE(require_u64(*doc, "neg").ok());
  // A fraction is refused rather than cut down to 1.
  EXPECT_FALSE(require_u64(*doc, "f").ok());
  EXPECT_EQ(*require_i64(*doc, "neg"), -1);
  EXPECT_FALSE(require_i64(*doc, "big").ok());
  EXPECT_FALSE(require_bool(*doc, "n").ok());
  EXPECT_EQ(require_bool(*doc, "missing").error(), "The field \"missing\" is missing.");
  // Null and a missing field both succeed without a value, but a value of the wrong type is still
  // an error, so a mistyped field is not mistaken for an absent one.
  EXPECT_FALSE(optional_string(*doc, "z")->has_value());
  EXPECT_FALSE(optional_string(*doc, "missing")->has_value());
  EXPECT_FALSE(optional_string(*doc, "n").ok());
}

TEST(StrictJson, OrderedOutputKeepsInsertionOrder) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = "\xff";  // invalid UTF-8 is replaced, not thrown on
  // The three bytes EF BF BD are U+FFFD in UTF-8, standing in for the single invalid byte.
  EXPECT_EQ(dump_json(record), "{\"zeta\":1,\"alpha\":\"\xEF\xBF\xBD\"}");
  auto back = parse_json_strict_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(dump_json(*back), R"({"b":1,"a":2})");
}

TEST(StrictJson, NumbersBeyondADoubleAreAnErrorNotACrash) {
  // Each reader answers an error for a number that overflows a double, wherever it sits.
  for (const char* text : {"1e999", "-1e999", "8E888", R"({"generation":1e999})", R"([1, 2, 1e400])"}) {
    auto strict = parse_json_strict(text);
    ASSERT_FALSE(strict.ok()) << text;
    EXPECT_NE(strict.error().find("could not be read"), std::string::npos) << strict.error();
    EXPECT_FALSE(parse_json_strict_ordered(text).ok()) << text;
    EXPECT_FALSE(parse_json(text).ok()) << text;
  }
  // Large numbers that do fit still read.
  auto fits = parse_json("1.7e308");
  // The largest double is about 1.797e308, so 1.7e308 lies just inside the range.
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_TRUE(fits->is_number_float());
}

TEST(StrictJson, NestingBeyondTheLimitIsRefusedBeforeItCanOverflowTheStack) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')).ok());
  // The last text has an object around the deepest allowed array: objects and arrays count towards
  // the same limit, so it is one level too deep.
  for (const auto& text : {nested(kMaxJsonDepth + 1, '[', ']'), nested(1'000'000, '[', ']'),
                           R"({"a":)" + nested(kMaxJsonDepth, '[', ']') + "}"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find("deeper than"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parse_json_strict(text).ok());
  }
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  std::string deep_text = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  // If the escaped quote were taken for the end of the string, the 1000 braces after it would be
  // counted as nesting.
  EXPECT_TRUE(parse_json_strict(deep_text).ok());
}

TEST(JavaScriptJson, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["a\ud800b"])", R"(["a\ufffdb"])"},
      {R"(["\udfff"])", R"(["\ufffd"])"},
      {R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},  // the second high one has its pair
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash, not an escape
      {R"(["\u0041\n"])", R"(["\u0041\n"])"},
  };
  for (const auto& [in, out] : cases) {
    // The repair works on the text before parsing and must leave other escapes as they were.
    EXPECT_EQ(replace_lone_surrogate_escapes(in), out) << in;
    EXPECT_TRUE(parse_json(replace_lone_surrogate_escapes(in)).ok()) << in;
  }
  EXPECT_EQ((*parse_json(replace_lone_surrogate_escapes(R"(["x\ud800"])")))[0], "x\xEF\xBF\xBD");
}
