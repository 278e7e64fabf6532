#include "app/diagnostics/json_web_keys.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "app/diagnostics/key_material.h"

namespace rorer_edazuri::diagnostics::redaction {

namespace {

constexpr std::array<std::string_view, 8> kPrivateMembers = {"d", "p", "q", "dp", "dq", "qi", "k", "oth"};

// A quote as the text spells it: a double quote or an apostrophe with the backslashes that escape
// it (none in JSON, one inside a JSON string, more when escaped again).
std::optional<std::string_view> quote_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '\\') ++end;
  if (end >= text.size() || (text[end] != '"' && text[end] != '\'')) return std::nullopt;
  return text.substr(at, end + 1 - at);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A member's name at `at` ("<quote>name<quote>:"): the name, its quote and where its value begins.
struct Member {
  std::string_view name;
  std::string_view quote;
  std::size_t value = 0;
};

std::optional<Member> member_at(std::string_view text, std::size_t at) {
  const auto quote = quote_at(text, at);
  if (!quote) return std::nullopt;
  std::size_t i = at + quote->size();
  const std::size_t name_begin = i;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
  if (i == name_begin || text.substr(i, quote->size()) != *quote) return std::nullopt;
  const std::string_view name = text.substr(name_begin, i - name_begin);
  i += quote->size();
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  return Member{name, *quote, i};
}

bool is_value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_+/=").find(c) != std::string_view::npos;
}

bool is_private_member(std::string_view name) {
  return std::find(kPrivateMembers.begin(), kPrivateMembers.end(), name) != kPrivateMembers.end();
}

struct Replacement {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string with;
};

// One level of brackets while the text is read: an object (or the text outside every bracket,
// where an object whose opening brace was cut away has its members), with the private values found
// at its own level; they are replaced only if the object turns out to have a "kty". A bracket that
// is itself a private member's value ("oth") goes whole when it closes.
struct Level {
  bool object = true;
  bool key = false;
  std::vector<Replacement> values;
  std::optional<Replacement> private_value;  // this bracket is the value; `to` set when it closes
};

// Reads the text once, left to right, whatever it holds: every byte is looked at a bounded number
// of times.
class KeyReader {
 public:
  explicit KeyReader(std::string_view text) : text_(text) {}

  std::vector<Replacement> read(std::uint64_t& count) {
    for (std::size_t at = 0; at < text_.size(); ++at) {
      const char c = text_[at];
      if (c == '{' || c == '[') {
        open_.push_back(Level{c == '{', false, {}, std::nullopt});
      } else if (c == '}' || c == ']') {
        close(at + 1, count);
      } else if (c == '\\' || c == '"' || c == '\'') {
        if (c != '\\' && at > 0 && text_[at - 1] == '\\') continue;  // inside a quote read already
        at = member(at);
      }
    }
    // What the text left open was cut: its values go to the end of the text.
    while (!open_.empty()) close(text_.size(), count);
    finish(outside_, count);
    return std::move(found_);
  }

 private:
  Level& current() { return open_.empty() ? outside_ : open_.back(); }

  void close(std::size_t end, std::uint64_t& count) {
    if (open_.empty()) {
      // The closing brace of an object whose opening brace was cut away.
      finish(outside_, count);
      outside_ = Level{};
      return;
    }
    Level level = std::move(open_.back());
    open_.pop_back();
    finish(level, count);
    if (level.private_value) {
      level.private_value->to = end;
      current().values.push_back(std::move(*level.private_value));
    }
  }

  void finish(Level& level, std::uint64_t& count) {
    if (!level.key || level.values.empty()) return;
    ++count;
    for (auto& value : level.values) found_.push_back(std::move(value));
  }

  // A member's name at `at`: notes a "kty", takes a private member's value. Answers the last
  // position read.
  std::size_t member(std::size_t at) {
    std::size_t run_end = at;
    while (run_end < text_.size() && text_[run_end] == '\\') ++run_end;
    const auto found = member_at(text_, at);
    if (!found) return run_end > at ? run_end - 1 : at;
    Level& level = current();
    if (found->name == "kty") level.key = true;
    const std::size_t v = found->value;
    if (!is_private_member(found->name)) return v - 1;
    if (v < text_.size() && (text_[v] == '[' || text_[v] == '{')) {
      open_.push_back(Level{text_[v] == '{', false, {}, Replacement{v, v, quoted_placeholder(found->quote)}});
      return v;
    }
    std::size_t begin = v;
    if (auto quote = quote_at(text_, v)) begin += quote->size();
    std::size_t end = begin;
    while (end < text_.size() && is_value_char(text_[end])) ++end;
    if (end > begin) level.values.push_back({begin, end, std::string(kRedactedPrivateKey)});
    return std::max(end, v) - 1;
  }

  static std::string quoted_placeholder(std::string_view quote) {
    return std::string(quote) + std::string(kRedactedPrivateKey) + std::string(quote);
  }

  std::string_view text_;
  std::vector<Level> open_;
  Level outside_;
  std::vector<Replacement> found_;
};

}  // namespace

std::string redact_json_web_keys(std::string_view text, std::uint64_t& count) {
  if (text.find("kty") == std::string_view::npos) return std::string(text);
  std::vector<Replacement> replacements = KeyReader(text).read(count);
  if (replacements.empty()) return std::string(text);
  // A value inside another that goes whole (a key inside an "oth") goes with it.
  std::sort(replacements.begin(), replacements.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& r : replacements) {
    if (r.from < copied) continue;
    out.append(text.substr(copied, r.from - copied));
    out.append(r.with);
    copied = r.to;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace rorer_edazuri::diagnostics::redaction
