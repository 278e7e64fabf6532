#include <gtest/gtest.h>

#include "base/text.h"

using namespace rorer_edazuri::base;

TEST(Text, Utf8ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                       // truncated at the end
      {"\xE2\x82" "x", false, "\xEF\xBF\xBD" "x"},           // one replacement for a broken prefix
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  true\n"), "true");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_length("h\xC3\xA9llo"), 5u);
}

TEST(Text, StrictNumbersAndSplitting) {
  EXPECT_EQ(parse_u64("8888"), 8888u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
  }
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(replace_all("C:/a/b", "/", "\\"), "C:\\a\\b");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-type"));
}

TEST(Text, HexDigitsAndPercentDecoding) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"},           {"%41%62", "Ab"},        {"%e2%82%AC", "\xE2\x82\xAC"},
      {"100%", "100%"},           {"%4", "%4"},            {"%zz%41", "%zzA"},
      {"%%41", "%A"},             {"%00x", std::string_view("\0x", 2)}, {"", ""},
      {"%ff", "\xFF"},  // bytes, not text: the caller decides what to do with invalid UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Text, PrintableLinesForLogs) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text\twith a tab", "plain text\twith a tab"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      // Colour, cursor and erase sequences, and the short ESC forms.
      {"\x1b[1;31mred\x1b[0m \x1b[2K\x1b[?25lok", "red ok"},
      {"\x1b(Bx\x1b" "7y\x1b" "8", "xy"},
      // Window titles and hyperlinks, ended by BEL or by the string terminator.
      {"\x1b]0;owned\x07visible", "visible"},
      {"\x1b]8;;https://evil.test\x1b\\link\x1b]8;;\x1b\\ text", "link text"},
      {"a\x1bPdevice control\x1b\\b", "ab"},
      // The same sequences spelt with C1 controls; another C1 control is shown.
      {"\xC2\x9B" "31mred", "red"},
      {"\xC2\x9D" "2;title\xC2\x9C" "rest", "rest"},
      {"next\xC2\x85line", "next\\u0085line"},
      // Other control characters are shown, never acted on.
      {"bell\x07", "bell\\x07"},
      {"progress 10%\rprogress 20%", "progress 10%\\rprogress 20%"},
      {"first\nforged record", "first\\nforged record"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      // An ESC that begins no sequence is shown; one cut short by the end of the text is too.
      {"esc\x1b\x01", "esc\\x1b\\x01"},
      {"end\x1b[12", "end\\x1b[12"},
      // A title without its terminator in the line is no sequence: it is shown, and the text
      // after it stays readable. "ESC space" takes only the letters it is defined with.
      {"keep\x1b]2;never ended", "keep\\x1b]2;never ended"},
      {"keep\xC2\x9D" "2;never ended", "keep\\u009d2;never ended"},
      {"a\x1b Hello", "a\\x1b Hello"},
      {"a\x1b Fb\x1b Gc", "abc"},
      // Bidirectional controls are shown, never obeyed.
      {"invoice\u202Efdp.exe", "invoice\\u202efdp.exe"},
      {"\u2066x\u2069 \u200F\u061C", "\\u2066x\\u2069 \\u200f\\u061c"},
      // Broken UTF-8 becomes U+FFFD.
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    std::string once = printable_line(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(printable_line(once), once) << "a second pass changes nothing: " << c.in;
  }
}
