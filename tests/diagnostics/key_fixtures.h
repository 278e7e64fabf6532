#pragma once
// Private keys in the forms programs print them, made of random base64 here so that no real key is
// ever checked in, and a check that no piece of their bodies is left in a text.

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace rorer_edazuri::testkit {

struct KeyForm {
  std::string name;
  std::vector<std::string> lines;  // as printed, boundaries and headers included
  std::vector<std::string> body;   // the secret lines
};

inline std::string random_base64(std::mt19937& random, std::size_t length) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(random)];
  return text;
}

// `count` lines of `width` and a shorter last line with its padding, about `last` long: the whole
// a multiple of four characters, as base64 is.
inline std::vector<std::string> key_body(std::mt19937& random, std::size_t count, std::size_t width, std::size_t last) {
  std::vector<std::string> body;
  for (std::size_t i = 0; i < count; ++i) body.push_back(random_base64(random, width));
  while ((count * width + last + 2) % 4 != 0) ++last;
  body.push_back(random_base64(random, last) + "==");
  return body;
}

inline KeyForm framed(std::string name, std::vector<std::string> head, std::vector<std::string> body,
                      std::vector<std::string> tail) {
  KeyForm form{std::move(name), std::move(head), body};
  form.lines.insert(form.lines.end(), body.begin(), body.end());
  form.lines.insert(form.lines.end(), tail.begin(), tail.end());
  return form;
}

inline std::vector<KeyForm> key_forms(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<KeyForm> forms;
  forms.push_back(framed("pkcs8", {"-----BEGIN PRIVATE KEY-----"}, key_body(random, 25, 64, 30),
                         {"-----END PRIVATE KEY-----"}));
  forms.push_back(framed("openssh", {"-----BEGIN OPENSSH PRIVATE KEY-----"}, key_body(random, 6, 70, 20),
                         {"-----END OPENSSH PRIVATE KEY-----"}));
  forms.push_back(framed("encrypted_rsa",
                         {"-----BEGIN RSA PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED",
                          "DEK-Info: AES-128-CBC,0F1E2D3C4B5A69788796A5B4C3D2E1F0", ""},
                         key_body(random, 14, 64, 40), {"-----END RSA PRIVATE KEY-----"}));
  {
    KeyForm pgp = framed("pgp", {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "Version: Keys 2.1", ""},
                         key_body(random, 20, 64, 12), {});
    const std::string checksum = "=" + random_base64(random, 4);
    pgp.lines.push_back(checksum);
    pgp.lines.push_back("-----END PGP PRIVATE KEY BLOCK-----");
    forms.push_back(std::move(pgp));
  }
  {
    auto public_lines = key_body(random, 1, 64, 20);
    auto private_lines = key_body(random, 1, 64, 8);
    KeyForm putty{"putty",
                  {"PuTTY-User-Key-File-3: ssh-ed25519", "Encryption: none", "Comment: ed25519-key-20260101",
                   "Public-Lines: 2"},
                  private_lines};
    putty.lines.insert(putty.lines.end(), public_lines.begin(), public_lines.end());
    putty.lines.push_back("Private-Lines: 2");
    putty.lines.insert(putty.lines.end(), private_lines.begin(), private_lines.end());
    putty.lines.push_back("Private-MAC: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    forms.push_back(std::move(putty));
  }
  return forms;
}

// Every window of `width` bytes of every body line.
class KeyWindows {
 public:
  KeyWindows(const std::vector<std::string>& body, std::size_t width) : width_(width) {
    for (const auto& line : body) {
      for (std::size_t at = 0; at + width <= line.size(); ++at) windows_.insert(line.substr(at, width));
    }
  }
  // The first window found in `text`, or an empty text.
  std::string found_in(const std::string& text) const {
    for (std::size_t at = 0; at + width_ <= text.size(); ++at) {
      std::string window = text.substr(at, width_);
      if (windows_.count(window) != 0) return window;
    }
    return {};
  }

 private:
  std::size_t width_;
  std::unordered_set<std::string> windows_;
};

}  // namespace rorer_edazuri::testkit
