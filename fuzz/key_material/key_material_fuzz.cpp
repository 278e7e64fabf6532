// Any text with a private key planted in it as a program prints one into a log: with LF, CR LF or
// CR line ends, a log's prefix in front of its lines, the lines of other output between them, cut
// inside a line as the report cuts a value, or without its boundaries (its body lines alone, as a
// log keeps them when its head and its end were cut away). No body line of the key of 16
// characters or more may be left in what the key rules give back. Or a pretty-printed JSON Web Key
// cut between its members, as a log's cut leaves it: none of its private values may be left.
//
// The first three bytes choose what is planted, the way it is printed and where it goes; the rest
// is the text around it. The lines of other output are the text's own lines, made into progress
// lines (no boundary in them, a last word that is no base64).

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/json_web_keys.h"
#include "app/diagnostics/key_material.h"

using namespace rorer_edazuri;

namespace {

struct PlantedKey {
  std::vector<std::string> lines;
  std::vector<std::string> body;
};

std::string random_base64(std::mt19937& random, std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kAlphabet[pick(random)];
  return text;
}

// A key's shape: `count` lines of `width` and a padded last line, the whole a multiple of four.
PlantedKey planted(std::mt19937& random, std::vector<std::string> head, std::size_t count, std::size_t width,
                   std::size_t last, std::vector<std::string> tail) {
  PlantedKey key{std::move(head), {}};
  for (std::size_t i = 0; i < count; ++i) key.body.push_back(random_base64(random, width));
  while ((count * width + last + 2) % 4 != 0) ++last;
  key.body.push_back(random_base64(random, last) + "==");
  key.lines.insert(key.lines.end(), key.body.begin(), key.body.end());
  key.lines.insert(key.lines.end(), tail.begin(), tail.end());
  return key;
}

const std::vector<PlantedKey>& planted_keys() {
  static const std::vector<PlantedKey> keys = [] {
    std::mt19937 random(51);
    return std::vector<PlantedKey>{
        planted(random, {"-----BEGIN PRIVATE KEY-----"}, 25, 64, 30, {"-----END PRIVATE KEY-----"}),
        planted(random, {"-----BEGIN OPENSSH PRIVATE KEY-----"}, 6, 70, 20, {"-----END OPENSSH PRIVATE KEY-----"}),
        planted(random,
                {"-----BEGIN RSA PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED",
                 "DEK-Info: AES-128-CBC,0F1E2D3C4B5A69788796A5B4C3D2E1F0", ""},
                14, 64, 40, {"-----END RSA PRIVATE KEY-----"}),
        planted(random, {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "Version: Keys 2.1", ""}, 20, 64, 12,
                {"=" + random_base64(random, 4), "-----END PGP PRIVATE KEY BLOCK-----"}),
        planted(random, {"-----BEGIN EC PRIVATE KEY-----"}, 2, 64, 34, {"-----END EC PRIVATE KEY-----"}),
    };
  }();
  return keys;
}

std::string random_base64url(std::mt19937& random, std::size_t length) {
  std::string text = random_base64(random, length);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A JSON Web Key as a pretty printer writes it, one member a line, with its private values.
struct PlantedWebKey {
  std::vector<std::string> lines;  // "{", the members, "}"
  std::vector<std::string> secrets;
};

PlantedWebKey planted_web_key(std::mt19937& random, std::vector<std::pair<std::string, std::size_t>> members) {
  PlantedWebKey key{{"{"}, {}};
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, length] = members[i];
    std::string value = length == 0 ? std::string(name == "kty" ? "EC" : "P-256") : random_base64url(random, length);
    if (name == "d" || name == "k" || name == "p" || name == "q" || name == "dp" || name == "dq" || name == "qi") {
      key.secrets.push_back(value);
    }
    key.lines.push_back("  \"" + name + "\": \"" + value + "\"" + (i + 1 < members.size() ? "," : ""));
  }
  key.lines.push_back("}");
  return key;
}

const std::vector<PlantedWebKey>& planted_web_keys() {
  static const std::vector<PlantedWebKey> keys = [] {
    std::mt19937 random(57);
    return std::vector<PlantedWebKey>{
        planted_web_key(random, {{"kty", 0}, {"x", 43}, {"y", 43}, {"crv", 0}, {"d", 43}}),
        planted_web_key(random, {{"kty", 0}, {"k", 43}}),
        planted_web_key(random, {{"kty", 0}, {"n", 342}, {"e", 4}, {"d", 342}, {"p", 171}, {"q", 171}, {"dp", 171},
                                 {"dq", 171}, {"qi", 171}}),
    };
  }();
  return keys;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', begin)) {
    lines.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  lines.emplace_back(text.substr(begin));
  return lines;
}

// A line of other output: no boundary, no line end, and a last word that is no base64.
std::string progress_line(std::string line) {
  for (char& c : line) {
    if (c == '-' || c == '\r' || c == '\n') c = '_';
  }
  return line + " (12%)";
}

std::string joined(const std::vector<std::string>& lines, std::string_view end) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += end;
    text += lines[i];
  }
  return text;
}

// A web key cut between its members: the lines from the `how`th member on, among the text's lines.
int plant_web_key(std::uint8_t which, std::uint8_t how, std::size_t where, std::string_view input) {
  const PlantedWebKey& key = planted_web_keys()[which % planted_web_keys().size()];
  for (const auto& secret : key.secrets) {
    if (input.find(secret) != std::string_view::npos) return 0;
  }
  std::vector<std::string> lines = lines_of(input);
  const std::size_t from = 1 + how % (key.lines.size() - 1);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(where % (lines.size() + 1)),
               key.lines.begin() + static_cast<std::ptrdiff_t>(from), key.lines.end());
  std::uint64_t count = 0;
  const std::string text = joined(lines, (how & 0x80) != 0 ? "\r\n" : "\n");
  const std::string out =
      diagnostics::redaction::redact_json_web_keys(diagnostics::redaction::redact_key_material(text, count), count);
  for (const auto& secret : key.secrets) {
    if (out.find(secret) != std::string::npos) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t how = data[1];
  const std::size_t where = data[2];
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  if ((data[0] & 0x80) != 0) return plant_web_key(data[0], how, where, input);
  const PlantedKey& key = planted_keys()[data[0] % planted_keys().size()];
  static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r", "\n"};
  static constexpr std::string_view kPrefixes[] = {"", "12:00:01.123 [INFO] [backend] ", "[1765000000000][stdout] ", "  "};
  const std::string_view end = kEnds[how & 3];
  const std::string_view prefix = kPrefixes[(how >> 2) & 3];
  const std::size_t every = (how >> 4) & 3;  // a line of other output after every `every` key lines
  const bool cut = (how & 0x40) != 0;
  const bool bare = (how & 0x80) != 0;  // the body lines alone, neither boundary nor headers
  // A boundary of the text's own may frame bare lines as a certificate's, and a PuTTY count of its
  // own may claim them as that file's lines (then its last line is no longer the one after them).
  if (bare && (input.find("----") != std::string_view::npos || input.find("Private-") != std::string_view::npos ||
               input.find("PuTTY-User-Key-File-") != std::string_view::npos)) {
    return 0;
  }

  std::vector<std::string> around = lines_of(input);
  const std::size_t at = where % (around.size() + 1);
  std::vector<std::string> lines(around.begin(), around.begin() + static_cast<std::ptrdiff_t>(at));
  std::vector<std::string> planted_body;
  std::size_t other = at;
  // With a cut, the key ends inside one of its body lines, as a value cut by the report does.
  const std::size_t cut_body_line = cut ? where % key.body.size() : key.body.size();
  std::size_t body_seen = 0;
  // Whether a line of other output after the key's last full line could read as a key's line
  // itself: a bare key's last line is looked for up to the next such line.
  bool other_key_width = false;
  for (std::size_t i = 0; i < key.lines.size(); ++i) {
    std::string line = key.lines[i];
    const bool is_body = body_seen < key.body.size() && line == key.body[body_seen];
    if (bare && !is_body) continue;
    if (is_body && body_seen == cut_body_line) {
      line = line.substr(0, 1 + where * 7 % line.size()) + " [truncated]";
      planted_body.push_back(line.substr(0, line.size() - 12));
      lines.push_back(std::string(prefix) + line);
      break;
    }
    if (is_body) {
      planted_body.push_back(line);
      ++body_seen;
    }
    lines.push_back(std::string(prefix) + line);
    if (every != 0 && (i + 1) % every == 0) {
      lines.push_back(progress_line(other < around.size() ? around[other++] : std::string("progress")));
      std::size_t run = 0;
      for (char c : lines.back()) {
        run = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ? run + 1 : 0;
        other_key_width |= run >= 64;
      }
    }
  }
  lines.insert(lines.end(), around.begin() + static_cast<std::ptrdiff_t>(std::max(at, other)), around.end());

  for (const auto& line : planted_body) {
    if (input.find(line) != std::string_view::npos) return 0;  // the text holds the body itself
  }
  // A bare key's last line is found only as the line after its full lines, which a cut or a line
  // of other output that reads as a key's can hide.
  const bool last_findable = !bare || (!cut && !other_key_width);
  std::uint64_t count = 0;
  const std::string out = diagnostics::redaction::redact_key_material(joined(lines, end), count);
  bool any_checked = false;
  for (std::size_t i = 0; i < planted_body.size(); ++i) {
    const std::string& line = planted_body[i];
    const bool last = i + 1 == planted_body.size() && line.size() < key.body.front().size();
    if (line.size() < 16 || (last && !last_findable)) continue;
    any_checked = true;
    if (out.find(line) != std::string::npos) std::abort();
  }
  if (any_checked && count == 0) std::abort();
  return 0;
}
