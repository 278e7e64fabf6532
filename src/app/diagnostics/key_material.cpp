#include "app/diagnostics/key_material.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "app/diagnostics/state.h"
#include "base/text.h"

namespace rorer_edazuri::diagnostics::redaction {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_blank_line(std::string_view line) { return std::all_of(line.begin(), line.end(), is_blank_char); }

// A log line's own text, after the time and the bracketed level and sources in front of it
// ("12:00:00.000 [INFO] [backend] ", "[1765000000000][stdout] ").
std::string_view log_payload(std::string_view line) {
  std::size_t at = 0;
  auto is_time_char = [](char c) { return (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '-' || c == 'T' || c == 'Z'; };
  std::size_t time_end = 0;
  while (time_end < line.size() && is_time_char(line[time_end])) ++time_end;
  if (time_end > 0 && time_end < line.size() && line[time_end] == ' ' && line.substr(0, time_end).find(':') != std::string_view::npos) {
    at = time_end + 1;
  }
  while (at < line.size() && line[at] == '[') {
    const std::size_t close = line.find(']', at);
    if (close == std::string_view::npos || close - at > 32 || line.substr(at, close - at).find(' ') != std::string_view::npos) break;
    at = close + 1;
    if (at < line.size() && line[at] == ' ') ++at;
  }
  return line.substr(at);
}

// An empty line of a block, with or without the log's own text in front of it.
bool is_blank_payload(std::string_view line) { return is_blank_line(log_payload(line)); }

std::size_t trimmed_end(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && is_blank_char(line[end - 1])) --end;
  return end;
}

// The last word of a line: where a log line's own text ends, after its time, level and source.
struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
};

Word last_word(std::string_view line) {
  Word word;
  word.end = trimmed_end(line);
  word.begin = word.end;
  while (word.begin > 0 && !is_blank_char(line[word.begin - 1])) --word.begin;
  return word;
}

std::string_view text_of(std::string_view line, Word word) { return line.substr(word.begin, word.end - word.begin); }

// Base64 without padding: a body line of a key.
bool is_full_body(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), is_base64_char);
}

// Base64 with up to two padding characters: the last body line of a key.
bool is_body(std::string_view word) {
  std::size_t padding = 0;
  while (padding < 2 && padding < word.size() && word[word.size() - 1 - padding] == '=') ++padding;
  return is_full_body(word.substr(0, word.size() - padding));
}

// The checksum line of an armoured block: "=" and four base64 characters.
bool is_checksum(std::string_view word) { return word.size() == 5 && word[0] == '=' && is_full_body(word.substr(1)); }

// The header lines a PEM, armoured or PuTTY block may carry before its body.
bool is_header_line(std::string_view line) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "Proc-Type:",    "DEK-Info:",       "Version:",         "Comment:",       "Hash:",          "Charset:",
      "MessageID:",    "Encryption:",     "Public-Lines:",    "Private-Lines:", "Key-Derivation:", "Argon2-Memory:",
      "Argon2-Passes:", "Argon2-Parallelism:", "Argon2-Salt:", "Subject:"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view name) { return line.find(name) != std::string_view::npos; });
}

// An encapsulation boundary: "-----BEGIN <label>-----" or "-----END <label>-----" (four or five
// dashes, as in the SSH2 form "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----").
struct Marker {
  enum class Kind { none, begin, end };
  Kind kind = Kind::none;
  bool private_key = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_private_label(std::string_view label) {
  std::string upper = base::ascii_upper(base::trim(label));
  for (std::string_view ending : {"PRIVATE KEY", "PRIVATE KEY BLOCK", "SECRET KEY", "SECRET KEY BLOCK"}) {
    if (upper.ends_with(ending)) return true;
  }
  return false;
}

std::size_t dashes_at(std::string_view line, std::size_t at) {
  std::size_t end = at;
  while (end < line.size() && line[end] == '-') ++end;
  return end - at;
}

// The first boundary of a line at or after `from`.
Marker find_marker(std::string_view line, std::size_t from = 0) {
  for (std::size_t at = line.find("----", from); at != std::string_view::npos; at = line.find("----", at + 1)) {
    std::size_t i = at + dashes_at(line, at);
    if (i < line.size() && line[i] == ' ') ++i;
    Marker marker;
    if (base::starts_with_ignore_ascii_case(line.substr(i), "BEGIN ")) {
      marker.kind = Marker::Kind::begin;
      i += 6;
    } else if (base::starts_with_ignore_ascii_case(line.substr(i), "END ")) {
      marker.kind = Marker::Kind::end;
      i += 4;
    } else {
      continue;
    }
    const std::size_t label_begin = i;
    while (i < line.size() && (is_base64_char(line[i]) || line[i] == ' ') && line[i] != '+' && line[i] != '/') ++i;
    if (i == label_begin || dashes_at(line, i) < 4) continue;
    marker.private_key = is_private_label(line.substr(label_begin, i - label_begin));
    marker.begin = at;
    marker.end = i + dashes_at(line, i);
    return marker;
  }
  return {};
}

constexpr std::string_view kPuttyFile = "PuTTY-User-Key-File-";
constexpr std::string_view kPuttyPrivateLines = "Private-Lines:";

bool is_putty_mac(std::string_view line) {
  return line.find("Private-MAC:") != std::string_view::npos || line.find("Private-Hash:") != std::string_view::npos;
}

// The number of lines a "Private-Lines: N" (or "Public-Lines: N") line announces.
std::optional<std::size_t> putty_line_count(std::string_view line, std::string_view header) {
  auto at = line.find(header);
  if (at == std::string_view::npos) return std::nullopt;
  auto number = base::parse_u64(base::trim(line.substr(at + header.size())));
  if (!number || *number == 0 || *number > kMaxBlockLines) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

std::optional<std::size_t> putty_private_lines(std::string_view line) { return putty_line_count(line, kPuttyPrivateLines); }

// A short base64 word that is not a word of prose: padded, long, or holding a digit, "+" or "/".
bool looks_encoded(std::string_view word) {
  return word.ends_with('=') || word.size() >= kMinFirstBodyWidth ||
         std::any_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '/'; });
}

// Base64 comes in groups of four characters: the last line of a body makes the whole a multiple
// of four, which an ordinary word after a key whose END was cut rarely does.
bool completes_body(std::size_t width, std::size_t full_lines, std::size_t last) {
  return (width * full_lines + last) % 4 == 0;
}

// The base64 lines a PuTTY count announces: lines of one width, the last one shorter and
// completing the body.
class CountedLines {
 public:
  explicit CountedLines(std::size_t count = 0) : left_(count) {}
  bool expecting() const { return left_ > 0; }
  bool accept(std::string_view word) {
    if (left_ == 0 || !is_body(word)) return false;
    const bool fits = left_ == 1 ? (width_ == 0 || word.size() <= width_) && completes_body(width_, seen_, word.size())
                                 : is_full_body(word) && (width_ == 0 ? word.size() >= kMinFirstBodyWidth : word.size() == width_);
    if (!fits) return false;
    if (left_ > 1) width_ = word.size();
    ++seen_;
    --left_;
    return true;
  }

 private:
  std::size_t left_;
  std::size_t width_ = 0;
  std::size_t seen_ = 0;
};

// A text's lines, as offsets. A line ends at a line feed, a carriage return and line feed, or a
// carriage return alone (a progress line, a text from a system that ends lines so): `end` is where
// its text ends, `next` where the next line begins.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t begin = 0;;) {
    const std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) {
      lines.push_back({begin, text.size(), text.size()});
      return lines;
    }
    const std::size_t next = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2 : end + 1;
    lines.push_back({begin, end, next});
    begin = next;
  }
}

// The marks a text cut inside a line ends with: a report's JSON text and a log's long line.
constexpr std::array<std::string_view, 2> kCutMarks = {kTextTruncated, phase_log::kLineTruncated};

// The word just before the mark a cut left at the end of a line; nothing for a line not cut.
std::optional<Word> cut_word(std::string_view line) {
  const std::string_view text = line.substr(0, trimmed_end(line));
  for (std::string_view mark : kCutMarks) {
    if (!text.ends_with(mark)) continue;
    Word word;
    word.end = text.size() - mark.size();
    word.begin = word.end;
    while (word.begin > 0 && !is_blank_char(line[word.begin - 1])) --word.begin;
    return word;
  }
  return std::nullopt;
}

// The widths the programs that write private keys wrap their base64 at: 64 (PEM, PGP armour,
// PuTTY) and 70 (OpenSSH, the SSH2 form). A mail's base64 (76) is not one of them.
bool is_key_width(std::size_t width) { return width == 64 || width == 70; }

bool has_mixed_classes(std::string_view text) {
  bool upper = false, lower = false, digit = false;
  for (char c : text) {
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return upper && lower && digit;
}

// A word that reads as words joined in camel case ("LoadCheckpointShards2Gpu..."): letters and
// digits only, and every run of lower-case letters at least two long. A key's line has a lower-case
// letter standing alone between other characters nearly always (all but one in 100,000 lines).
bool reads_as_words(std::string_view word) {
  std::size_t lower_run = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    const char c = i < word.size() ? word[i] : ' ';
    if (c >= 'a' && c <= 'z') {
      ++lower_run;
      continue;
    }
    if (lower_run == 1) return false;
    lower_run = 0;
    if (i < word.size() && !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A path of names ("/opt/models/Qwen2VL/snapshots/3f2e1a"): slashes between names of lower-case
// letters and digits or of words in camel case.
bool reads_as_path(std::string_view word) {
  if (word.find('/') == std::string_view::npos || word.find('+') != std::string_view::npos) return false;
  for (std::size_t begin = 0; begin <= word.size();) {
    std::size_t end = word.find('/', begin);
    if (end == std::string_view::npos) end = word.size();
    const std::string_view name = word.substr(begin, end - begin);
    const bool lower_name = std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    if (!lower_name && !reads_as_words(name)) return false;
    begin = end + 1;
  }
  return true;
}

// The last line of a key standing alone where a text was cut: base64 of 16 to 70 characters with
// both cases, padded, or else holding a digit, "+" or "/", or standing alone on its line (one last
// line in a hundred has neither); not words in camel case or a path of names.
bool is_lone_last_line(std::string_view word, bool whole_line) {
  if (!is_body(word) || word.size() < kMinFirstBodyWidth || word.size() > 70) return false;
  const bool upper = std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool lower = std::any_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!upper || !lower) return false;
  if (word.ends_with('=')) return true;
  if (reads_as_words(word) || reads_as_path(word)) return false;
  return whole_line || std::any_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '/'; });
}

// A line that is nothing but a key's: a header, a blank line, or one body word or checksum after
// the log's own text.
bool is_whole_key_line(std::string_view line) {
  const std::string_view payload = base::trim(log_payload(line));
  return is_header_line(line) || payload.empty() || is_body(payload) || is_checksum(payload);
}

// A line after which the lines of a text may start in the middle of something: the report's
// notices of a cut, a log excerpt's fence, a phase log's header end, a list's heading.
bool opens_after_cut(std::string_view line) {
  const std::string_view text = base::trim(line);
  return text.find("truncated") != std::string_view::npos || text.starts_with("```") || text == "--- log ---" ||
         text.find("omitted=") != std::string_view::npos || text.ends_with(':');
}

// Upper case, lower case, and a digit, "+" or "/": a key's line of 64 characters lacks a digit one
// time in 500 (more where it is partly fixed structure, as an encrypted key's second line), but
// all three of those one time in 600,000.
bool has_both_cases_and_a_sign(std::string_view word) {
  bool upper = false, lower = false, sign = false;
  for (char c : word) {
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    sign |= (c >= '0' && c <= '9') || c == '+' || c == '/';
  }
  return upper && lower && sign;
}

// A character that may stand right before a word of a key's width: anything but what words,
// base64url texts, names with dots and padding are made of.
bool opens_word(char c) { return !(is_base64_char(c) || c == '=' || c == '.' || c == '_' || c == '-'); }

// A word of a key's width wherever it stands in a line: a run of base64 characters (a JSON
// writer's "\/" read as the "/" it stands for) with up to two "=" of padding, 64 or 70 wide in
// all, with upper-case and lower-case letters and a digit, "+" or "/", standing apart (a line's edge, a blank,
// a quote, a bracket, a separator or an escape such as "\n" on either side; a dot after it only
// where a sentence ends). Hexadecimal digests and git hashes lack a case, a UUID is cut by its
// hyphens, a mail's base64 is 76 wide, an integrity hash ("sha384-...") is joined to its name, and
// words in camel case and paths of names read as what they are.
std::vector<Word> key_width_words(std::string_view line) {
  std::vector<Word> words;
  auto word_char_at = [&](std::size_t i) -> std::size_t {  // its length, 0 when none
    if (i < line.size() && is_base64_char(line[i])) return 1;
    if (i + 1 < line.size() && line[i] == '\\' && line[i + 1] == '/') return 2;
    return 0;
  };
  for (std::size_t i = 0; i < line.size();) {
    if (word_char_at(i) == 0) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    std::size_t end = i;
    std::string word;
    for (std::size_t n; (n = word_char_at(end)) != 0; end += n) word += line[end + n - 1];
    i = end;
    bool escaped = false;
    if (begin > 0 && line[begin - 1] == '\\' && (line[begin] == 'n' || line[begin] == 'r' || line[begin] == 't')) {
      // "\nMIIE...": the letter belongs to the escape.
      ++begin;
      word.erase(0, 1);
      escaped = true;
    }
    std::size_t padded = end;
    while (padded < line.size() && padded - end < 2 && line[padded] == '=') ++padded;
    const std::size_t width = word.size() + (padded - end);
    if (!is_key_width(width) || !has_both_cases_and_a_sign(word)) continue;
    if (!escaped && begin > 0 && !opens_word(line[begin - 1])) continue;
    if (padded < line.size()) {
      const char after = line[padded];
      const bool sentence_end = after == '.' && (padded + 1 == line.size() || !std::isalnum(static_cast<unsigned char>(line[padded + 1])));
      if (!sentence_end && !opens_word(after)) continue;
    }
    if (reads_as_words(word) || reads_as_path(word)) continue;
    words.push_back({begin, padded});
  }
  return words;
}

// One piece of key material: text offsets of its first and last character (exclusive). The first
// piece of a key becomes the placeholder; the later pieces of the same key (its lines after other
// lines it was interleaved with) are removed.
struct Piece {
  std::size_t from = 0;
  std::size_t to = 0;
  bool placeholder = true;
};

// A line a block claims and where its claimed text ends.
struct Claimed {
  std::size_t line = 0;
  std::size_t to = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : text_(text), lines_(split_lines(text)), taken_(lines_.size(), false), kept_(lines_.size(), false) {}

  std::vector<Piece> pieces() {
    anchored();
    runs();
    words_of_key_width();
    std::sort(found_.begin(), found_.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
    return std::move(found_);
  }

 private:
  std::string_view line(std::size_t i) const { return text_.substr(lines_[i].begin, lines_[i].end - lines_[i].begin); }
  std::string_view word(std::size_t i) const { return text_of(line(i), last_word(line(i))); }
  std::size_t word_begin(std::size_t i) const { return lines_[i].begin + last_word(line(i)).begin; }
  std::size_t word_end(std::size_t i) const { return lines_[i].begin + last_word(line(i)).end; }
  std::size_t line_end(std::size_t i) const { return lines_[i].begin + trimmed_end(line(i)); }
  bool untaken(std::size_t i) const { return i < lines_.size() && !taken_[i]; }

  void claim(std::size_t first, std::size_t last, Piece piece) {
    for (std::size_t i = first; i <= last; ++i) taken_[i] = true;
    if (piece.to > piece.from) found_.push_back(piece);
  }

  // The claimed lines of one key, in order, the first of them from `from` on: each run of
  // neighbouring lines is one piece; a later run goes with its lines' ends when nothing is left
  // of its last line.
  void claim_lines(std::size_t from, const std::vector<Claimed>& lines) {
    for (std::size_t k = 0; k < lines.size();) {
      std::size_t last = k;
      while (last + 1 < lines.size() && lines[last + 1].line == lines[last].line + 1) ++last;
      Piece piece{from, lines[last].to, k == 0};
      if (k > 0) {
        piece.from = lines_[lines[k].line].begin;
        const Line& end_line = lines_[lines[last].line];
        if (is_blank_line(text_.substr(piece.to, end_line.end - piece.to))) piece.to = end_line.next;
      }
      claim(lines[k].line, lines[last].line, piece);
      k = last + 1;
    }
  }

  // BEGIN and END lines, PuTTY files and their private lines, left to right.
  void anchored() {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (taken_[i]) continue;
      const std::string_view text = line(i);
      const Marker marker = find_marker(text);
      if (marker.kind == Marker::Kind::begin && marker.private_key) {
        if (!flattened_key(i, marker)) forward_from_begin(i, marker);
      } else if (auto at = text.find(kPuttyFile); at != std::string_view::npos) {
        forward_through_putty(i, lines_[i].begin + at);
      } else if (auto count = putty_private_lines(text)) {
        forward_through_private_lines(i, *count);
      } else if ((marker.kind == Marker::Kind::end && marker.private_key) || is_putty_mac(text)) {
        backward_from_end(i, marker.kind == Marker::Kind::end ? lines_[i].begin + marker.end : line_end(i));
      }
    }
  }

  // A key printed on its BEGIN line with its lines joined by spaces ("echo $KEY"): the words after
  // the boundary that a key's lines are made of, to its END on the same line or to the last body
  // word, when one of them is a body line.
  bool flattened_key(std::size_t at, const Marker& begin) {
    const std::string_view text = line(at);
    const Marker end = find_marker(text, begin.end);
    const std::size_t stop = end.kind == Marker::Kind::none ? trimmed_end(text) : end.begin;
    auto is_key_char = [](char c) { return is_base64_char(c) || std::string_view("=:,.-").find(c) != std::string_view::npos; };
    std::size_t last_body_end = 0;
    bool body = false;
    bool whole = true;
    for (std::size_t i = begin.end; i < stop;) {
      while (i < stop && is_blank_char(text[i])) ++i;
      const std::size_t word_begin = i;
      while (i < stop && !is_blank_char(text[i])) ++i;
      const std::string_view word = text.substr(word_begin, i - word_begin);
      if (word.empty()) break;
      if (!std::all_of(word.begin(), word.end(), is_key_char)) {
        whole = false;
        break;
      }
      if (is_body(word) || is_checksum(word)) last_body_end = i;
      body |= is_full_body(word) && word.size() >= kMinFirstBodyWidth;
    }
    if (!body) return false;
    const std::size_t to = whole && end.kind == Marker::Kind::end && end.private_key ? end.end : last_body_end;
    claim(at, at, {lines_[at].begin + begin.begin, lines_[at].begin + to});
    return true;
  }

  // From a private BEGIN line: its headers, body lines of one width, a shorter last line, a
  // checksum and its END, skipping the lines of other output printed between them (they stay).
  // The search ends at the END, at another boundary, after kMaxBlockGap lines in a row that are
  // no key's, or kMaxBlockLines after the BEGIN. Without a body nothing is taken: a BEGIN and an
  // END quoted in prose stay as they are.
  void forward_from_begin(std::size_t first, const Marker& marker) {
    const std::size_t from = lines_[first].begin + marker.begin;
    std::vector<Claimed> claimed{{first, lines_[first].begin + marker.end}};
    enum class Phase { headers, body, tail } phase = Phase::headers;
    std::size_t width = 0;
    std::size_t full_lines = 0;
    std::size_t gap = 0;
    // A line that may be the body's last: until it looks encoded, another line of the width means
    // it was a word of other output.
    std::optional<Claimed> last;
    bool last_encoded = false;
    bool last_adjacent = false;
    std::optional<Claimed> checksum;
    bool cut_body = false;  // what a cut left of a body line
    bool only_key_lines = true;  // every line so far is a key's line, however short
    auto body_claimed = [&] {
      std::vector<Claimed> lines = claimed;
      if (last) lines.push_back(*last);
      if (last && checksum) lines.push_back(*checksum);
      return lines;
    };
    for (std::size_t j = first + 1; untaken(j) && j - first <= kMaxBlockLines && gap <= kMaxBlockGap; ++j) {
      const std::string_view text = line(j);
      const Marker next = find_marker(text);
      if (next.kind == Marker::Kind::end && next.private_key) {
        if (full_lines == 0 && !last && !cut_body) {
          // A short body (a key's stand-in, a test's) between its boundaries; prose between them,
          // or nothing, is no key.
          if (only_key_lines && j > first + 1) claim(first, j, {from, lines_[j].begin + next.end});
          return;
        }
        std::vector<Claimed> lines = body_claimed();
        lines.push_back({j, lines_[j].begin + next.end});
        return claim_lines(from, lines);
      }
      if (next.kind != Marker::Kind::none) break;
      only_key_lines &= is_whole_key_line(text);
      if (auto cut = cut_word(text); cut && phase != Phase::tail) {
        // The text was cut inside this line: what is left of the line's word goes with the body.
        const std::string_view w = text_of(text, *cut);
        if (!w.empty() && is_body(w) && w.size() <= (width == 0 ? kMaxBodyWidth : width)) {
          claimed.push_back({j, lines_[j].begin + cut->end});
          cut_body = true;
          gap = 0;
          continue;
        }
      }
      if (phase == Phase::headers && full_lines == 0 && gap == 0 && (is_header_line(text) || is_blank_payload(text))) {
        claimed.push_back({j, line_end(j)});
        continue;
      }
      const std::string_view w = word(j);
      const bool full = is_full_body(w);
      const bool first_body = phase == Phase::headers && full && w.size() >= kMinFirstBodyWidth && w.size() <= kMaxBodyWidth;
      const bool next_body = phase != Phase::headers && full && w.size() == width && (phase == Phase::body || !last_encoded);
      if (first_body || next_body) {
        phase = Phase::body;
        width = w.size();
        ++full_lines;
        last.reset();
        checksum.reset();
        claimed.push_back({j, word_end(j)});
        gap = 0;
        continue;
      }
      if (phase == Phase::tail && last_encoded && full && w.size() == width) break;
      const bool ends_body = phase != Phase::headers && is_body(w) && w.size() <= width && !(full && w.size() == width) &&
                             completes_body(width, full_lines, w.size());
      const bool whole_body = phase == Phase::headers && is_body(w) && w.size() >= kMinFirstBodyWidth && w.size() % 4 == 0;
      if ((ends_body || whole_body) && (!last || (!last_encoded && looks_encoded(w)))) {
        last_adjacent = !last && gap == 0;
        last = Claimed{j, word_end(j)};
        last_encoded = whole_body || looks_encoded(w);
        checksum.reset();
        phase = Phase::tail;
        continue;
      }
      if (phase == Phase::tail && last && !checksum && is_checksum(w)) {
        checksum = Claimed{j, word_end(j)};
        gap = 0;
        continue;
      }
      ++gap;
    }
    if (last && !last_encoded && !last_adjacent) last.reset();
    if (full_lines == 0 && !last && !cut_body) return;
    claim_lines(from, body_claimed());
  }

  // A PuTTY key file: its headers, the base64 lines its "Public-Lines" and "Private-Lines" count,
  // and its MAC line, passing over the lines of other output between them as a BEGIN line does.
  void forward_through_putty(std::size_t first, std::size_t from) {
    std::vector<Claimed> claimed{{first, line_end(first)}};
    CountedLines expected;
    std::size_t gap = 0;
    for (std::size_t j = first + 1; untaken(j) && j - first <= kMaxBlockLines && gap <= kMaxBlockGap; ++j) {
      const std::string_view text = line(j);
      if (find_marker(text).kind != Marker::Kind::none) break;
      if (expected.expecting() && expected.accept(word(j))) {
      } else if (is_putty_mac(text)) {
        claimed.push_back({j, line_end(j)});
        break;
      } else if (auto count = putty_line_count(text, "Public-Lines:")) {
        expected = CountedLines(*count);
      } else if (auto private_count = putty_private_lines(text)) {
        expected = CountedLines(*private_count);
      } else if (!is_header_line(text)) {
        ++gap;
        continue;
      }
      claimed.push_back({j, line_end(j)});
      gap = 0;
    }
    claim_lines(from, claimed);
  }

  // "Private-Lines: N" met without its file's first line: the N base64 lines after it and the MAC,
  // passing over the lines of other output between them.
  void forward_through_private_lines(std::size_t at, std::size_t count) {
    std::vector<Claimed> claimed;
    CountedLines expected(count);
    std::size_t gap = 0;
    for (std::size_t j = at + 1; untaken(j) && gap <= kMaxBlockGap; ++j) {
      if (find_marker(line(j)).kind != Marker::Kind::none) break;
      if (expected.expecting() && expected.accept(word(j))) {
        claimed.push_back({j, word_end(j)});
        gap = 0;
      } else if (!expected.expecting() && is_putty_mac(line(j))) {
        claimed.push_back({j, line_end(j)});
        break;
      } else {
        ++gap;
      }
    }
    if (claimed.empty()) return;
    claim_lines(word_begin(claimed.front().line), claimed);
  }

  // From a private END line (or a PuTTY MAC) back over the body lines before it: a checksum, a last
  // line, and lines of one width at least as long. A last line alone must look encoded, so that
  // an END line quoted after an ordinary line takes nothing.
  void backward_from_end(std::size_t end_line, std::size_t to) {
    auto usable = [&](std::size_t i) { return i > 0 && !taken_[i - 1]; };
    std::size_t first = end_line;
    if (usable(first) && is_checksum(word(first - 1))) --first;
    if (usable(first) && is_body(word(first - 1))) {
      const std::size_t tail_line = first - 1;
      const std::string_view tail = word(tail_line);
      std::size_t top = tail_line;
      std::size_t width = 0;
      for (; usable(top) && is_full_body(word(top - 1)); --top) {
        const std::size_t size = word(top - 1).size();
        if (width == 0 ? size < tail.size() || size < kMinFirstBodyWidth : size != width) break;
        width = size;
      }
      const bool tail_fits = top < tail_line ? width % 4 != 0 || tail.size() % 4 == 0
                                             : tail.size() % 4 == 0 && looks_encoded(tail);
      if (tail_fits) first = top;
    }
    if (first == end_line) return;
    claim(first, end_line, {word_begin(first), to});
  }

  // A body whose boundaries were cut away: base64 lines of a key's width, with letters of both
  // cases and digits, not told by a neighbouring boundary to be something else. Two such lines, or
  // one with a last line after it, or what stands first where a text was cut (one line of the
  // width, or a last line alone), with the last line, a checksum or the cut part of a line after
  // them.
  void runs() {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (taken_[i]) continue;
      const bool at_cut = i == 0 || opens_after_cut(line(i - 1));
      const std::string_view w = word(i);
      if (!is_full_body(w) || !is_key_width(w.size())) {
        if (at_cut && is_lone_last_line(w, base::trim(log_payload(line(i))) == w) && !framed_as_public(i, i)) {
          claim(i, i, {word_begin(i), word_end(i)});
        }
        continue;
      }
      std::size_t last = i;
      while (untaken(last + 1) && word(last + 1).size() == w.size() && is_full_body(word(last + 1))) ++last;
      const std::size_t full_lines = last - i + 1;
      std::size_t to = word_end(last);
      bool ended = false;
      if (untaken(last + 1)) {
        const std::string_view next = word(last + 1);
        const auto cut = cut_word(line(last + 1));
        if (cut && !text_of(line(last + 1), *cut).empty() && is_body(text_of(line(last + 1), *cut)) &&
            cut->end - cut->begin <= w.size()) {
          ++last;
          to = lines_[last].begin + cut->end;
          ended = true;
        } else if (is_body(next) && (next.size() < w.size() || (next.size() == w.size() && next.ends_with('='))) &&
                   (w.size() % 4 != 0 || next.size() % 4 == 0) && looks_encoded(next)) {
          // A shorter last line, or one of the same width with its padding (an encrypted P-256
          // key's fifth line); not a word of prose after the run ("ready").
          ++last;
          to = word_end(last);
          ended = true;
          if (untaken(last + 1) && is_checksum(word(last + 1))) to = word_end(++last);
        }
      }
      std::string_view run = text_.substr(word_begin(i), to - word_begin(i));
      if (framed_as_public(i, last)) {
        for (std::size_t k = i; k <= last; ++k) kept_[k] = true;
      } else if ((full_lines >= 2 || ended || at_cut) && has_mixed_classes(run)) {
        claim(i, last, {word_begin(i), to});
        // Its last line may come after lines of other output.
        if (!ended) last_line_after(last, w.size());
      }
      i = last;
    }
  }

  // A key's lines that lost both boundaries: every word of a key's width left in a line, on a
  // line of its own, between lines of other output or inside a sentence, except in a public
  // block's body. After such a word on a line of its own, the key's shorter last line goes too.
  void words_of_key_width() {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (taken_[i] || kept_[i]) continue;
      const std::string_view text = line(i);
      const auto words = key_width_words(text);
      if (words.empty()) continue;
      for (const Word& w : words) found_.push_back({lines_[i].begin + w.begin, lines_[i].begin + w.end, true});
      taken_[i] = true;
      const Word& last = words.back();
      if (words.size() == 1 && base::trim(log_payload(text)) == text_of(text, last)) {
        last_line_after(i, last.end - last.begin);
      }
    }
  }

  // The last line of a key whose line of `width` stands at `at` without its boundaries: the next
  // line of nothing but base64, past up to kMaxBlockGap lines of other output, when it is shorter,
  // completes the body and is padded or mixes upper case, lower case and digits.
  void last_line_after(std::size_t at, std::size_t width) {
    for (std::size_t j = at + 1, gap = 0; untaken(j) && gap <= kMaxBlockGap; ++j, ++gap) {
      if (find_marker(line(j)).kind != Marker::Kind::none || !key_width_words(line(j)).empty()) return;
      const std::string_view w = word(j);
      if (base::trim(log_payload(line(j))) != w || !is_body(w) || w.size() >= width) continue;
      const bool completes = width % 4 == 0 ? w.size() % 4 == 0 : w.size() % 2 == 0;
      if (completes && (w.ends_with('=') || has_mixed_classes(w))) {
        claim(j, j, {word_begin(j), word_end(j)});
        return;
      }
    }
  }

  // A BEGIN line of another kind above the run (past its headers), or an END line of another kind
  // right after it.
  bool framed_as_public(std::size_t first, std::size_t last) const {
    if (last + 1 < lines_.size()) {
      Marker after = find_marker(line(last + 1));
      if (after.kind == Marker::Kind::end && !after.private_key) return true;
    }
    for (std::size_t j = first; j > 0; --j) {
      const std::string_view above = line(j - 1);
      Marker marker = find_marker(above);
      if (marker.kind == Marker::Kind::begin) return !marker.private_key;
      if (!is_header_line(above) && !is_blank_payload(above)) return false;
    }
    return false;
  }

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<bool> taken_;
  std::vector<bool> kept_;  // the body lines of a certificate's or a public key's block
  std::vector<Piece> found_;
};

}  // namespace

std::string redact_key_material(std::string_view text, std::uint64_t& count) {
  // Nothing to look at without a boundary or a long base64 word: the common case, found cheaply.
  if (text.find("----") == std::string_view::npos && text.find("Private-") == std::string_view::npos &&
      text.find(kPuttyFile) == std::string_view::npos) {
    bool long_word = false;
    std::size_t run = 0;
    for (char c : text) {
      run = is_base64_char(c) ? run + 1 : 0;
      if (run >= kMinFirstBodyWidth) {
        long_word = true;
        break;
      }
    }
    if (!long_word) return std::string(text);
  }
  const auto pieces = Scanner(text).pieces();
  if (pieces.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& piece : pieces) {
    out.append(text.substr(copied, piece.from - copied));
    if (piece.placeholder) {
      out.append(kRedactedPrivateKey);
      ++count;
    }
    copied = piece.to;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> KeyBlockLines::take(std::string_view line) {
  const Marker marker = find_marker(line);
  const std::string placeholder(kRedactedPrivateKey);
  if (state_ == State::outside) {
    // A block opens only where its BEGIN line ends: a whole block on one line (an escaped text)
    // is the rules' business.
    if (marker.kind == Marker::Kind::begin && marker.private_key && is_blank_line(line.substr(marker.end))) {
      state_ = State::headers;
      width_ = 0;
      full_lines_ = 0;
      return std::string(line.substr(0, marker.begin)) + placeholder;
    }
    if (auto at = line.find(kPuttyFile); at != std::string_view::npos) {
      state_ = State::putty;
      return std::string(line.substr(0, at)) + placeholder;
    }
    if (auto count = putty_private_lines(line)) {
      state_ = State::putty_private;
      private_lines_left_ = *count;
    }
    return std::nullopt;
  }
  const std::string_view w = text_of(line, last_word(line));
  switch (state_) {
    case State::putty:
      if (is_putty_mac(line)) {
        state_ = State::outside;
        return placeholder;
      }
      if (is_header_line(line) || is_body(w)) return placeholder;
      break;
    case State::putty_private:
      if (private_lines_left_ > 0 && is_body(w)) {
        if (--private_lines_left_ == 0) state_ = State::putty;
        return placeholder;
      }
      if (is_putty_mac(line)) {
        state_ = State::outside;
        return placeholder;
      }
      break;
    default:
      if (marker.kind == Marker::Kind::end) {
        state_ = State::outside;
        if (!marker.private_key) return std::nullopt;
        return placeholder + std::string(line.substr(marker.end));
      }
      if (marker.kind == Marker::Kind::begin) break;
      if (state_ == State::headers && (is_header_line(line) || is_blank_line(line))) return placeholder;
      if ((state_ == State::headers || state_ == State::body) && is_full_body(w) &&
          ((width_ == 0 && w.size() >= kMinFirstBodyWidth && w.size() <= kMaxBodyWidth) || w.size() == width_)) {
        full_lines_ = width_ == 0 ? 1 : full_lines_ + 1;
        width_ = w.size();
        state_ = State::body;
        return placeholder;
      }
      if ((state_ == State::body && is_body(w) && w.size() <= width_ && completes_body(width_, full_lines_, w.size())) ||
          (state_ == State::headers && is_body(w) && w.size() >= kMinFirstBodyWidth && w.size() % 4 == 0) ||
          (state_ != State::headers && is_checksum(w))) {
        state_ = State::tail;
        return placeholder;
      }
      break;
  }
  // Not key material: the block ended without its END line, and this line may open another.
  state_ = State::outside;
  return take(line);
}

}  // namespace rorer_edazuri::diagnostics::redaction
