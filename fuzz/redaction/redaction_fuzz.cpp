// Any text through the whole redaction, with a secret planted on the line after it. Nothing in
// front of that line may let the secret through (a rule that gives up fails closed), and UTF-8
// text stays UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/diagnostics/redaction.h"
#include "base/text.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const diagnostics::redaction::Context folders{std::nullopt, "/home/fuzz/.vozev-ai/studio",
                                                        std::string("/home/fuzz")};
  static const std::string secret = "Sx9" + std::string(21, 'q');
  std::string text(reinterpret_cast<const char*>(data), size);
  // An input that holds the secret's text itself says nothing about the planted one.
  if (text.find(secret) != std::string::npos) return 0;
  text += "\nclient_secret=" + secret + "\n";
  std::uint64_t count = 0;
  std::string out = diagnostics::redaction::redact_with(text, folders, count);
  if (out.find(secret) != std::string::npos) std::abort();
  if (count == 0) std::abort();
  if (base::is_valid_utf8(text) && !base::is_valid_utf8(out)) std::abort();
  return 0;
}
