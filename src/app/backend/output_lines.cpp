/*
 * Cuts a child's output into lines and draws meaning from them. LineReader fills a buffer from the
 * pipe and hands out lines of bounded length; read_output_line makes one raw line displayable and
 * looks for an announced port on standard output. A separate test recognizes JSON log entries of
 * successful requests. LineReader carries its buffer position and its dropping state from one call
 * to the next, while the other functions keep nothing.
 */
#include "app/backend/output_lines.h"


#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace rorer_edazuri::process {

namespace {

// Decimal digits of other scripts (Unicode Nd), enough to refuse them as a port's digits.
bool is_non_ascii_decimal_digit(char32_t cp) {
  static const std::pair<char32_t, char32_t> kRanges[] = {
      {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x07C0, 0x07C9}, {0x0966, 0x096F}, {0x09E6, 0x09EF},
      {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE6, 0x0BEF}, {0x0C66, 0x0C6F},
      {0x0CE6, 0x0CEF}, {0x0D66, 0x0D6F}, {0x0DE6, 0x0DEF}, {0x0E50, 0x0E59}, {0x0ED0, 0x0ED9},
      {0x0F20, 0x0F29}, {0x1040, 0x1049}, {0x1090, 0x1099}, {0x17E0, 0x17E9}, {0x1810, 0x1819},
      {0x1946, 0x194F}, {0x19D0, 0x19D9}, {0x1A80, 0x1A99}, {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9},
      {0x1C40, 0x1C49}, {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9}, {0xA900, 0xA909},
      {0xA9D0, 0xA9D9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19}, {0x104A0, 0x104A9},
      {0x1D7CE, 0x1D7FF}};
  for (const auto& [lo, hi] : kRanges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// The code point at `i` of valid UTF-8 text and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits. D9
  // A0: one extra byte, 0xD9 & 0x1F is 0x19, shifted by 6 and joined with 0x20 gives U+0660.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t cp = b & (0x3F >> extra);
  length = 1;
  for (int k = 0; k < extra && i + length < text.size(); ++k, ++length) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + length]) & 0x3F);
  }
  return cp;
}

// `length` is set whenever a character exists at `i`, and the caller needs it to step over digits
// of several bytes. At the end of the text it is left alone.
bool is_digit_at(std::string_view text, std::size_t i, std::size_t& length, bool& ascii) {
  if (i >= text.size()) return false;
  char32_t cp = decode_at(text, i, length);
  ascii = cp >= '0' && cp <= '9';
  return ascii || is_non_ascii_decimal_digit(cp);
}

}  // namespace

// A carriage return makes a terminal overwrite its line, so the last segment with visible text is
// what a user would see: "10%\r50%\r" gives "50%". If all are blank, the last one is returned.
std::string last_visible_segment(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::vector<std::string_view> segments = base::split(text, '\r');
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!base::trim(*it).empty()) return std::string(*it);
  }
  return std::string(segments.back());
}

bool is_successful_request_log(std::string_view text) {
  std::string_view rest = base::trim_start(text);
  // Cheap test that spares ordinary output lines the JSON parse.
  if (rest.empty() || rest.front() != '{') return false;
  auto parsed = base::parse_json(rest);
  if (!parsed || !parsed->is_object()) return false;
  auto event = parsed->find("event");
  if (event == parsed->end() || !event->is_string() || event->get<std::string>() != "request_completed") return false;
  auto status = parsed->find("status_code");
  if (status == parsed->end()) return false;
  // Negative, fractional and textual codes are refused before the unsigned read. 204 counts as
  // success, 304 does not.
  if (status->is_number_unsigned() || (status->is_number_integer() && status->get<std::int64_t>() >= 0)) {
    std::uint64_t code = status->get<std::uint64_t>();
    return code >= 200 && code <= 299;
  }
  return false;
}

std::optional<std::uint16_t> port_candidate(std::string_view line) {
  static constexpr std::string_view kMarker = "TAURI_PORT=";
  std::size_t from = 0;
  for (;;) {
    std::size_t at = line.find(kMarker, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + kMarker.size();
    std::size_t length = 0;
    bool ascii = false;
    if (!is_digit_at(line, i, length, ascii)) {
      // A marker without a digit after it is passed over: "TAURI_PORT=x TAURI_PORT=8000" still
      // gives 8000.
      from = at + 1;
      continue;
    }
    // This occurrence decides: the whole run of digits must be ASCII and fit 16 bits.
    std::uint32_t value = 0;
    bool all_ascii = true;
    bool fits = true;
    while (is_digit_at(line, i, length, ascii)) {
      if (!ascii) {
        all_ascii = false;
      } else if (fits) {
        value = value * 10 + static_cast<std::uint32_t>(line[i] - '0');
        // Once the value is too large no more digits are added, so a long run cannot overflow 32
        // bits. The loop still goes on, since a later digit of another script is also checked.
        if (value > 65535) fits = false;
      }
      i += length;
    }
    if (!all_ascii || !fits) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
}

// Line endings are removed first; the carriage return of a CRLF would otherwise look like an
// overwritten line.
OutputLine read_output_line(std::string_view raw, bool is_stdout) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  OutputLine line;
  line.display = last_visible_segment(base::utf8_lossy(raw));
  // The search uses the displayed text, so a marker in an overwritten segment is not found.
  if (is_stdout) line.port = port_candidate(line.display);
  line.ui = is_stdout ? line.display : std::string(kStderrPrefix) + line.display;
  return line;
}

// Bytes from `begin_` to `end_` are read but not yet handed out, and the pipe is read again once
// they are used up. With a limit of 4, "abcdef\n" comes out in split mode as "abcd" and "ef\n"; in
// cut mode it is "abcd" alone. A returned line keeps its line feed if it was reached.
LineReader::Status LineReader::next(std::string& line, std::string& error) {
  line.clear();
  for (;;) {
    while (begin_ < end_) {
      const char* start = buffer_ + begin_;
      std::size_t available = end_ - begin_;
      const void* lf = std::memchr(start, '\n', available);
      std::size_t through_lf = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
      if (dropping_) {
        // Skips the rest of a cut line, over several reads if necessary, up to and including its
        // line feed.
        begin_ += through_lf;
        if (lf) dropping_ = false;
        continue;
      }
      if (long_lines_ == LongLines::split) {
        // `line` may hold text from an earlier read, so just the remaining room is taken. The line
        // feed counts towards the limit in this mode.
        std::size_t take = std::min(through_lf, kMaxLineBytes - line.size());
        line.append(start, take);
        begin_ += take;
        if ((lf && line.back() == '\n') || line.size() >= kMaxLineBytes) return Status::Line;
        continue;
      }
      // Cut: the text before the line feed may fill kMaxLineBytes; whatever is beyond is dropped.
      std::size_t text = lf ? through_lf - 1 : available;
      std::size_t room = kMaxLineBytes - line.size();
      if (text > room) {
        line.append(start, room);
        begin_ += room;
        dropping_ = true;
        return Status::Line;
      }
      line.append(start, through_lf);
      begin_ += through_lf;
      if (lf) return Status::Line;
    }
    auto got = pipe_.read_some(buffer_, sizeof buffer_);
    if (!got) {
      error = got.error();
      return Status::Error;
    }
    begin_ = 0;
    end_ = *got;
    // At end of stream an unfinished last line is still delivered; the next call then finds
    // nothing and answers End.
    if (*got == 0) return line.empty() ? Status::End : Status::Line;
  }
}

// True means a line feed is already buffered, so next() can return a line without reading the
// pipe, where it might block.
bool LineReader::line_ready() const {
  const char* at = buffer_ + begin_;
  const char* end = buffer_ + end_;
  if (dropping_) {
    // The first line feed only ends what is being dropped.
    const void* lf = at < end ? std::memchr(at, '\n', static_cast<std::size_t>(end - at)) : nullptr;
    if (lf == nullptr) return false;
    at = static_cast<const char*>(lf) + 1;
  }
  return at < end && std::memchr(at, '\n', static_cast<std::size_t>(end - at)) != nullptr;
}

// Throws away the buffered bytes as well, so that text read before the drain does not turn up as a
// line afterwards.
void LineReader::drain() {
  begin_ = end_ = 0;
  pipe_.drain();
}

}  // namespace rorer_edazuri::process
