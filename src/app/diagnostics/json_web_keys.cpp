#include "app/diagnostics/json_web_keys.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// A private member's value that is key material by itself, when the object's "kty" was cut away
// (a pretty-printed key cut between its lines): the value of d, p, q, dp, dq, qi or k as a key
// writes it, unpadded base64url of at least 22 characters (128 bits) with two of upper case,
// lower case and digits. A name or a word under such a member has fewer characters or one case.
constexpr std::size_t kMinUntypedValue = 22;

bool is_untyped_key_value(std::string_view name, std::string_view value) {
  if (name == "oth" || value.size() < kMinUntypedValue) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : value) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return upper + lower + digit >= 2;
}

struct Replacement {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string with;
};

// One level of brackets while the text is read: an object (or the text outside every bracket,
// where an object whose opening brace was cut away has its members), with the private values found
// at its own level; they are replaced if the object turns out to have a "kty", and else those that
// are key material by their shape. A bracket that is itself a private member's value ("oth") goes
// whole when it closes; the levels inside it are the key's too, and the members of its primes (r,
// d, t) private, so that what is left of it goes member by member when the text ends inside it.
struct Level {
  bool object = true;
  bool key = false;
  bool in_private = false;  // inside a private member's bracket
  std::vector<Replacement> values;
  std::vector<Replacement> untyped;  // of `values`, those key material without a "kty"
  bool held_key_material = false;    // a bracket inside took values
  // r and t shaped as key material beside them: a prime of "oth" whose bracket was cut away
  std::vector<Replacement> prime_values;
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
        const Level& parent = current();
        const bool in_private = parent.in_private || parent.private_value.has_value();
        open_.push_back(Level{c == '{', in_private && parent.key, in_private, {}, {}, false, {}, std::nullopt});
      } else if (c == '}' || c == ']') {
        close(at + 1, count, false);
      } else if (c == '\\' || c == '"' || c == '\'') {
        if (c != '\\' && at > 0 && text_[at - 1] == '\\') continue;  // inside a quote read already
        at = member(at);
      }
    }
    // What the text left open was cut: its values go one by one, what is left of the last to the
    // end of the text.
    while (!open_.empty()) close(text_.size(), count, true);
    finish(outside_, count, true);
    return std::move(found_);
  }

 private:
  Level& current() { return open_.empty() ? outside_ : open_.back(); }

  void close(std::size_t end, std::uint64_t& count, bool cut) {
    if (open_.empty()) {
      // The closing brace of an object whose opening brace was cut away.
      finish(outside_, count, true);
      outside_ = Level{};
      return;
    }
    Level level = std::move(open_.back());
    open_.pop_back();
    // A bracket that held key material ("oth" of a key whose "kty" was cut away, whose primes
    // have their "d") is key material itself when it is a private member's value.
    const bool held_key_material = finish(level, count) || level.held_key_material;
    if (held_key_material) current().held_key_material = true;
    if (level.private_value && !cut) {
      level.private_value->to = end;
      if (held_key_material) current().untyped.push_back(*level.private_value);
      current().values.push_back(std::move(*level.private_value));
    }
  }

  // Takes the level's private values, those of a key or those key material by their shape;
  // answers whether there were any.
  // In an object whose opening brace was cut away (`cut_open`), r and t shaped as key material are
  // taken even alone: the cut may have left a prime's last member only.
  bool finish(Level& level, std::uint64_t& count, bool cut_open = false) {
    std::vector<Replacement>& taken = level.key ? level.values : level.untyped;
    if (!level.key && (cut_open || !taken.empty())) {
      taken.insert(taken.end(), level.prime_values.begin(), level.prime_values.end());
    }
    if (taken.empty()) return false;
    ++count;
    for (auto& value : taken) found_.push_back(std::move(value));
    return true;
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
    const bool prime_member = found->name == "r" || found->name == "t";
    // A member's name after the colon: this member has no value (the text was cut or garbled),
    // and the name is read as the next member.
    if ((!is_private_member(found->name) && !prime_member) || member_at(text_, v)) return v - 1;
    if (!prime_member && v < text_.size() && (text_[v] == '[' || text_[v] == '{')) {
      open_.push_back(Level{text_[v] == '{', level.key, true, {}, {}, false, {},
                            Replacement{v, v, quoted_placeholder(found->quote)}});
      return v;
    }
    std::size_t begin = v;
    if (auto quote = quote_at(text_, v)) begin += quote->size();
    std::size_t end = begin;
    while (end < text_.size() && is_value_char(text_[end])) ++end;
    if (end > begin) {
      const Replacement value{begin, end, std::string(kRedactedPrivateKey)};
      const bool shaped = is_untyped_key_value(found->name, text_.substr(begin, end - begin));
      if (prime_member && !level.in_private) {
        // Outside a private bracket r and t are private only beside a d that is.
        if (shaped) level.prime_values.push_back(value);
      } else {
        level.values.push_back(value);
        if (shaped) level.untyped.push_back(value);
      }
    }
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
  // A member's name is quoted.
  if (text.find_first_of("\"'") == std::string_view::npos) return std::string(text);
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
