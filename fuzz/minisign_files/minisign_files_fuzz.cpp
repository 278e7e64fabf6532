// Key and signature texts come from the configuration and the update feed: base64 of a minisign
// file. The input is read as such a text, as a signature file and as a public-key file. No reader
// may crash, and a signature that reads must be checkable against a key without crashing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop_update/prepared_bundle.h"
#include "base/crypto.h"
#include "base/minisign.h"

using namespace rorer_edazuri;

namespace {

void read_as_files(std::string_view text) {
  auto key = base::minisign::parse_public_key(text);
  if (key && base::minisign::key_id_text(key->key_id).size() != 16) std::abort();
  if (auto signature = base::minisign::parse_signature(text)) {
    base::minisign::PublicKey some_key;
    some_key.key_id = signature->key_id;
    (void)base::minisign::verify(some_key, *signature, base::as_bytes(text));
    if (key) (void)base::minisign::verify(*key, *signature, base::as_bytes(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_as_files(text);
  if (auto decoded = desktop_updater::decode_signature_text(text)) read_as_files(*decoded);
  return 0;
}
