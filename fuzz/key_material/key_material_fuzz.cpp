// Any text with a private key planted in it as a program prints one into a log: with LF, CR LF or
// CR line ends, a log's prefix in front of its lines, the lines of other output between them, or
// cut inside a line as the report cuts a value. No body line of the key of 16 characters or more
// may be left in what the key rules give back.
//
// The first three bytes choose the key, the way it is printed and where it goes; the rest is the
// text around it. The lines of other output are the text's own lines, made into progress lines
// (no boundary in them, a last word that is no base64).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const PlantedKey& key = planted_keys()[data[0] % planted_keys().size()];
  const std::uint8_t how = data[1];
  const std::size_t where = data[2];
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r", "\n"};
  static constexpr std::string_view kPrefixes[] = {"", "12:00:01.123 [INFO] [backend] ", "[1765000000000][stdout] ", "  "};
  const std::string_view end = kEnds[how & 3];
  const std::string_view prefix = kPrefixes[(how >> 2) & 3];
  const std::size_t every = (how >> 4) & 3;  // a line of other output after every `every` key lines
  const bool cut = (how & 0x40) != 0;

  std::vector<std::string> around = lines_of(input);
  const std::size_t at = where % (around.size() + 1);
  std::vector<std::string> lines(around.begin(), around.begin() + static_cast<std::ptrdiff_t>(at));
  std::vector<std::string> planted_body;
  std::size_t other = at;
  // With a cut, the key ends inside one of its body lines, as a value cut by the report does.
  const std::size_t cut_body_line = cut ? where % key.body.size() : key.body.size();
  std::size_t body_seen = 0;
  for (std::size_t i = 0; i < key.lines.size(); ++i) {
    std::string line = key.lines[i];
    const bool is_body = body_seen < key.body.size() && line == key.body[body_seen];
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
    }
  }
  lines.insert(lines.end(), around.begin() + static_cast<std::ptrdiff_t>(std::max(at, other)), around.end());

  for (const auto& line : planted_body) {
    if (input.find(line) != std::string_view::npos) return 0;  // the text holds the body itself
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += end;
    text += lines[i];
  }
  std::uint64_t count = 0;
  const std::string out = diagnostics::redaction::redact_key_material(text, count);
  for (const auto& line : planted_body) {
    if (line.size() >= 16 && out.find(line) != std::string::npos) std::abort();
  }
  if (count == 0) std::abort();
  return 0;
}
