#pragma once
// Private keys made at test time by the machine's own tools (openssl, ssh-keygen), in the forms
// those tools print them: never read from a real system, never checked in. Made once per test
// program.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/key_fixtures.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// A key as a tool printed it: its lines, and as its body the lines that are neither boundaries,
// headers nor blank.
inline KeyForm printed_key(std::string name, const std::string& printed) {
  KeyForm form{std::move(name), {}, {}};
  std::size_t begin = 0;
  while (begin < printed.size()) {
    std::size_t end = printed.find('\n', begin);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(begin, end - begin);
    form.lines.push_back(line);
    if (!line.empty() && line.find("-----") == std::string::npos && line.find(':') == std::string::npos) {
      form.body.push_back(line);
    }
    begin = end + 1;
  }
  return form;
}

// PKCS #8 RSA, a traditional EC key, a traditional RSA key encrypted with its headers, encrypted
// PKCS #8 keys (P-384, and P-256, whose last line is as wide as the others with its padding) and an
// OpenSSH Ed25519 key.
inline const std::vector<KeyForm>& generated_keys() {
  static const std::vector<KeyForm> keys = [] {
    TempDir dir;
    const std::string ssh_key = (dir.path() / "id_ed25519").string();
    std::vector<KeyForm> made{
        printed_key("rsa_pkcs8", command_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null")),
        printed_key("ec_traditional", command_output("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                                                     "2>/dev/null | openssl pkey -traditional 2>/dev/null")),
        printed_key("rsa_encrypted_traditional",
                    command_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                                   "openssl pkey -traditional -aes128 -passout pass:test 2>/dev/null")),
        printed_key("pkcs8_encrypted", command_output("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 "
                                                      "-aes-128-cbc -pass pass:test 2>/dev/null")),
        printed_key("p256_pkcs8_encrypted", command_output("openssl genpkey -algorithm EC -pkeyopt "
                                                           "ec_paramgen_curve:P-256 -aes-256-cbc -pass pass:test 2>/dev/null")),
        printed_key("openssh_ed25519", command_output("ssh-keygen -q -t ed25519 -N '' -C test -f " + ssh_key +
                                                      " >/dev/null 2>&1 && cat " + ssh_key)),
    };
    for (const auto& key : made) EXPECT_GE(key.body.size(), 2u) << key.name << " could not be made";
    return made;
  }();
  return keys;
}

// The generated keys and the made-up forms no tool here prints (a PGP block, a PuTTY file).
inline std::vector<KeyForm> every_key_form() {
  std::vector<KeyForm> forms = generated_keys();
  for (auto& form : key_forms(51)) {
    if (form.name == "pgp" || form.name == "putty") forms.push_back(std::move(form));
  }
  return forms;
}

}  // namespace rorer_edazuri::testkit
