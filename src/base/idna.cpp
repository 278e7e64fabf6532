#include "base/idna.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>

#include "base/punycode.h"

namespace rorer_edazuri::base {

namespace {

Error invalid_domain(std::string_view domain) {
  return err("The host name \"" + std::string(domain) + "\" is not a valid internationalised domain name.");
}

// --- UTF-8 <-> code points (the input is valid UTF-8; the host parser repairs it first) ----------

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (int k = 1; k < length && i + k < text.size(); ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && label[0] == U'x' && label[1] == U'n' && label[2] == U'-' && label[3] == U'-';
}

// --- The code point mapping ------------------------------------------------------------------------

// The four characters that non-transitional processing keeps although transitional processing
// maps them (sharp s, final sigma and the two joiners).
bool is_deviation(char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; }

struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

// What UTS 46 makes of one code point: its mapping (empty when the code point is ignored), or
// nothing when it is disallowed. libidn2 holds the mapping table but applies it only as part of a
// whole lookup, which also applies rules the URL rules do not want (hyphen positions, label
// lengths, the stricter IDNA2008 repertoire). A transitional lookup skips those label rules, so
// the code point is looked up alone between two digits, which nothing composes with, and read
// back from the answer. Transitional processing differs from non-transitional only in the four
// deviation characters, which the caller keeps itself.
std::optional<std::u32string> map_with_libidn2(char32_t c) {
  std::string probe = "0";
  append_utf8(probe, c);
  probe += '0';
  char* raw = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(probe.c_str()), reinterpret_cast<std::uint8_t**>(&raw),
                     IDN2_TRANSITIONAL) != IDN2_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<char, IdnFree> answer(raw);
  std::u32string mapped;
  std::string_view rest(answer.get());
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      auto decoded = punycode_decode(label.substr(4));
      if (!decoded) return std::nullopt;
      mapped += *decoded;
    } else {
      for (char ch : label) mapped += static_cast<char32_t>(static_cast<unsigned char>(ch));
    }
    if (dot == std::string_view::npos) break;
    mapped += U'.';
    rest.remove_prefix(dot + 1);
  }
  if (mapped.size() < 2 || mapped.front() != U'0' || mapped.back() != U'0') return std::nullopt;
  return mapped.substr(1, mapped.size() - 2);
}

// Mappings looked up during one conversion; a name repeats its characters often.
class Mapper {
 public:
  const std::optional<std::u32string>& map(char32_t c) {
    auto it = cache_.find(c);
    if (it == cache_.end()) it = cache_.emplace(c, compute(c)).first;
    return it->second;
  }

  // Valid (or a deviation character): the code point maps to itself.
  bool is_valid(char32_t c) {
    if (c < 0x80) return !(c >= U'A' && c <= U'Z');
    const auto& mapped = map(c);
    return mapped && mapped->size() == 1 && (*mapped)[0] == c;
  }

 private:
  static std::optional<std::u32string> compute(char32_t c) {
    if (c < 0x80) return std::u32string(1, c >= U'A' && c <= U'Z' ? c + 0x20 : c);
    if (is_deviation(c)) return std::u32string(1, c);
    return map_with_libidn2(c);
  }
  std::unordered_map<char32_t, std::optional<std::u32string>> cache_;
};

// --- Unicode properties (libunistring) -------------------------------------------------------------

std::optional<std::u32string> nfc(std::u32string_view s) {
  const std::vector<std::uint32_t> in(s.begin(), s.end());
  std::size_t length = 0;
  std::uint32_t* out = u32_normalize(UNINORM_NFC, in.data(), in.size(), nullptr, &length);
  if (!out) return std::nullopt;
  std::u32string result(out, out + length);
  std::free(out);
  return result;
}

bool is_mark(char32_t c) { return uc_is_general_category(c, UC_CATEGORY_M); }
bool is_virama(char32_t c) { return uc_combining_class(c) == UC_CCC_VR; }
int bidi(char32_t c) { return uc_bidi_class(c); }
bool is_rtl_class(int b) { return b == UC_BIDI_R || b == UC_BIDI_AL || b == UC_BIDI_AN; }

// Zero-width joiners are allowed only where they change the rendering: after a virama, or (the
// non-joiner) between a left- or dual-joining and a right- or dual-joining letter, transparent
// ones aside.
bool joiners_allowed(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && is_virama(label[i - 1])) continue;
    if (c == 0x200D) return false;
    std::size_t before = i;
    while (before > 0 && uc_joining_type(label[before - 1]) == UC_JOINING_TYPE_T) --before;
    if (before == 0) return false;
    const int left = uc_joining_type(label[before - 1]);
    if (left != UC_JOINING_TYPE_L && left != UC_JOINING_TYPE_D) return false;
    std::size_t after = i + 1;
    while (after < label.size() && uc_joining_type(label[after]) == UC_JOINING_TYPE_T) ++after;
    if (after == label.size()) return false;
    const int right = uc_joining_type(label[after]);
    if (right != UC_JOINING_TYPE_R && right != UC_JOINING_TYPE_D) return false;
  }
  return true;
}

// The six rules for labels of a name that holds right-to-left text.
bool bidi_rule_holds(std::u32string_view label) {
  if (label.empty()) return true;
  const int first = bidi(label[0]);
  if (first != UC_BIDI_L && first != UC_BIDI_R && first != UC_BIDI_AL) return false;
  std::size_t end = label.size();
  while (end > 0 && bidi(label[end - 1]) == UC_BIDI_NSM) --end;
  if (end == 0) return false;
  const int last = bidi(label[end - 1]);
  if (first == UC_BIDI_L) {
    for (char32_t c : label) {
      const int b = bidi(c);
      if (b != UC_BIDI_L && b != UC_BIDI_EN && b != UC_BIDI_ES && b != UC_BIDI_CS && b != UC_BIDI_ET &&
          b != UC_BIDI_ON && b != UC_BIDI_BN && b != UC_BIDI_NSM) {
        return false;
      }
    }
    return last == UC_BIDI_L || last == UC_BIDI_EN;
  }
  bool has_en = false;
  bool has_an = false;
  for (char32_t c : label) {
    const int b = bidi(c);
    if (b != UC_BIDI_R && b != UC_BIDI_AL && b != UC_BIDI_AN && b != UC_BIDI_EN && b != UC_BIDI_ES &&
        b != UC_BIDI_CS && b != UC_BIDI_ET && b != UC_BIDI_ON && b != UC_BIDI_BN && b != UC_BIDI_NSM) {
      return false;
    }
    has_en = has_en || b == UC_BIDI_EN;
    has_an = has_an || b == UC_BIDI_AN;
  }
  if (has_en && has_an) return false;
  return last == UC_BIDI_R || last == UC_BIDI_AL || last == UC_BIDI_EN || last == UC_BIDI_AN;
}

struct Label {
  std::u32string text;  // the Unicode form that the rules judge
  std::string ascii;    // what goes into the result
};

// The label rules that need no other label. (A label that itself reads "xn--..." after decoding
// passes, as browsers let it.)
bool label_valid(std::u32string_view label, Mapper& mapper) {
  if (!label.empty() && is_mark(label[0])) return false;
  for (char32_t c : label) {
    if (c == U'.' || !mapper.is_valid(c)) return false;
  }
  return joiners_allowed(label);
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  // A name of ASCII letters, digits and the like without "xn--" labels only needs lower case.
  const bool ascii_only = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii_only) {
    bool has_ace = false;
    for (std::size_t start = 0; start <= domain.size() && !has_ace;) {
      const std::size_t dot = std::min(domain.find('.', start), domain.size());
      const std::string_view label = domain.substr(start, dot - start);
      has_ace = label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-';
      start = dot + 1;
    }
    if (!has_ace) {
      std::string lower(domain);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
      }
      if (lower.empty()) return invalid_domain(domain);
      return lower;
    }
  }

  Mapper mapper;
  std::u32string mapped;
  for (char32_t c : decode_utf8(domain)) {
    const auto& m = mapper.map(c);
    if (!m) return invalid_domain(domain);
    mapped += *m;
  }
  auto normalized = nfc(mapped);
  if (!normalized) return invalid_domain(domain);

  std::vector<Label> labels;
  for (std::size_t start = 0; start <= normalized->size();) {
    const std::size_t dot = std::min(normalized->find(U'.', start), normalized->size());
    std::u32string text = normalized->substr(start, dot - start);
    start = dot + 1;
    if (!starts_with_ace_prefix(text)) {
      if (!label_valid(text, mapper)) return invalid_domain(domain);
      std::string ascii;
      if (is_ascii(text)) {
        for (char32_t c : text) ascii += static_cast<char>(c);
      } else {
        auto encoded = punycode_encode(text);
        if (!encoded) return invalid_domain(domain);
        ascii = "xn--" + *encoded;
      }
      labels.push_back({std::move(text), std::move(ascii)});
      continue;
    }
    // An "xn--" label must be the Punycode of a valid label that is not plain ASCII.
    if (!is_ascii(text)) return invalid_domain(domain);
    std::string ascii;
    for (char32_t c : text) ascii += static_cast<char>(c);
    auto decoded = punycode_decode(std::string_view(ascii).substr(4));
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return invalid_domain(domain);
    const auto renormalized = nfc(*decoded);
    if (!renormalized || *renormalized != *decoded || !label_valid(*decoded, mapper)) return invalid_domain(domain);
    labels.push_back({std::move(*decoded), std::move(ascii)});
  }

  const bool bidi_domain = std::any_of(labels.begin(), labels.end(), [](const Label& l) {
    return std::any_of(l.text.begin(), l.text.end(), [](char32_t c) { return is_rtl_class(bidi(c)); });
  });
  std::string result;
  for (const auto& label : labels) {
    if (bidi_domain && !bidi_rule_holds(label.text)) return invalid_domain(domain);
    if (&label != &labels.front()) result += '.';
    result += label.ascii;
  }
  if (result.empty()) return invalid_domain(domain);
  return result;
}

}  // namespace rorer_edazuri::base
