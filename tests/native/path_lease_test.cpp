/*
 * Issues leases with fixed secrets and checks them from two sides. On this side the payload is
 * compared as exact text and the signature is computed again; on the other, leases are piped to a
 * Python process that answers one verdict a line. The tests start from the same input facts, so a
 * difference between two leases comes from the secret, the clock, the nonce or a deliberate
 * change.
 */
#include "app/native/native_path_lease.h"

#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/write_all.h"
#include "platform/process.h"
#include "support/process_helpers.h"

namespace rorer_edazuri {
namespace {

using native_path_lease::issue_path_lease;
using native_path_lease::LeaseInput;
using Secret = std::array<std::uint8_t, 32>;

// Fills the secret with consecutive bytes, so secret_of(7) holds 7, 8 and so on up to 38.
// Different fills give different secrets, which is how a lease of another run is imitated.
Secret secret_of(std::uint8_t fill) {
  Secret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(fill + i);
  return secret;
}

// The path holds backslashes and the path and label hold double quotes, so the payload test also
// proves the JSON escaping.
LeaseInput model_input() {
  LeaseInput input;
  input.size_bytes = 1234;
  input.modified_ms = 1'700'000'000'000;
  input.canonical_path = R"(C:\models\a "b".gguf)";
  input.token = "path_" + std::string(48, 'a');
  input.display_label = "a \"b\".gguf";
  input.device_id = "801";
  input.file_id = "2a";
  input.kind = NativePathKind::model;
  input.source_kind = NativeSourceKind::drop;
  input.operation = NativePathOperation::load_model;
  return input;
}

// The base64url alphabet has no dot, so the first dot is the separator. Text without a dot comes
// back whole in both halves, because npos + 1 wraps to 0.
std::pair<std::string, std::string> parts_of(const std::string& lease) {
  auto dot = lease.find('.');
  return {lease.substr(0, dot), lease.substr(dot + 1)};
}

std::string payload_text(const std::string& lease) {
  auto bytes = base::base64url_decode(parts_of(lease).first).value();
  return std::string(bytes.begin(), bytes.end());
}

// A lease made by hand: any payload text, signed with `secret`.
std::string signed_lease(const std::string& payload, const Secret& secret) {
  // The signature covers the encoded text, not the JSON beneath it, so the encoding must be done
  // first and used unchanged.
  std::string encoded = base::base64url_encode(base::as_bytes(payload));
  return encoded + "." + base::base64url_encode(base::hmac_sha256(secret, base::as_bytes(encoded)));
}

TEST(PathLease, PayloadAndSignatureHaveTheirFixedForm) {
  const Secret secret = secret_of(7);
  auto lease = issue_path_lease(secret, model_input(), 1'000'000);
  // A lease issued at 1,000,000 ms ends 120,000 ms later.
  EXPECT_EQ(lease.expires_at_ms, 1'120'000u);
  EXPECT_EQ(lease.display_label, "a \"b\".gguf");
  auto [payload, signature] = parts_of(lease.text);
  EXPECT_EQ(signature, base::base64url_encode(base::hmac_sha256(secret, base::as_bytes(payload))));
  // The 32 bytes of an HMAC-SHA-256 take 43 base64url characters when the padding is left off.
  EXPECT_EQ(signature.size(), 43u);
  const std::string text = payload_text(lease.text);
  auto parsed = base::parse_json_strict_ordered(text).value();
  const std::string nonce = parsed["nonce"];
  // Compared as text so that key order and escapes count too. The nonce is random, so it is read
  // back and put into the expected text; the token appears as its SHA-256 hash, not as itself.
  EXPECT_EQ(text, R"({"version":1,"operation":"load-model","canonical_path":"C:\\models\\a \"b\".gguf",)"
                  R"("path_kind":"model","path_type":"file","source_kind":"drop","token_id_hash":")" +
                      base::to_hex(base::sha256(model_input().token)) +
                      R"(","issued_at_ms":1000000,"expires_at_ms":1120000,"nonce":")" + nonce +
                      R"(","display_label":"a \"b\".gguf","size_bytes":1234,"modified_ms":1700000000000,)"
                      R"("device_id":"801","file_id":"2a"})");

  // Absent facts keep their place as null.
  LeaseInput folder = model_input();
  folder.size_bytes.reset();
  folder.modified_ms.reset();
  folder.device_id.reset();
  folder.file_id.reset();
  // The closing brace in the searched text pins these four as the last keys.
  EXPECT_NE(payload_text(issue_path_lease(secret, folder, 5).text)
                .find(R"("size_bytes":null,"modified_ms":null,"device_id":null,"file_id":null})"),
            std::string::npos);
}

TEST(PathLease, TokensAndNoncesAreFreshEachTime) {
  std::set<std::string> nonces;
  const Secret secret = secret_of(1);
  for (int i = 0; i < 10'000; ++i) {
    auto payload = base::parse_json_strict(payload_text(issue_path_lease(secret, model_input(), 1).text)).value();
    nonces.insert(payload["nonce"].get<std::string>());
  }
  // The set drops duplicates, so a full count means that no nonce came twice, although input and
  // time were the same.
  EXPECT_EQ(nonces.size(), 10'000u);
  const std::string token = native_path_lease::random_token("path_");
  EXPECT_EQ(token.size(), 53u);
  // The search starts at 5 to pass over "path_", whose letters are not all hex digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(token, native_path_lease::random_token("path_"));
}

// The studio stand-in checks each lease as the backend does, with the secret from its environment.
std::vector<std::string> standin_verdicts(const Secret& secret, const std::vector<std::string>& leases) {
  platform::Command command("python3");
  command.arg("-m").arg("vozev.lease");
  command.env("PYTHONPATH", std::string(BRIX_RESOURCES_DIR) + "/studio");
  command.env("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET", base::base64url_encode(secret));
  command.stdin_mode(platform::Stdio::Pipe).stdout_mode(platform::Stdio::Pipe);
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  {
    // The block ends the hold on the child's input before its output is read, so a child that
    // reads to the end of input can finish. Everything is written before anything is read, so the
    // list has to stay small enough for the pipes.
    auto input = child->take_stdin();
    std::string lines;
    for (const auto& lease : leases) lines += lease + "\n";
    if (!base::write_all(input.get(), lines)) throw std::runtime_error("could not feed the stand-in");
  }
  auto output = child->take_stdout();
  std::string all = testkit::read_all(output.get(), std::chrono::seconds(60));
  (void)child->wait();
  std::vector<std::string> verdicts;
  // A last line without a newline is still kept, and a closing newline adds no empty verdict.
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\n', at);
    verdicts.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return verdicts;
}

TEST(PathLease, TheStudioStandInAcceptsOnlyWhatThisRunSigned) {
  const Secret secret = secret_of(9);
  const auto now = base::unix_millis_now();
  const std::string good = issue_path_lease(secret, model_input(), now).text;
  auto [payload, signature] = parts_of(good);

  std::string flipped_payload = payload;
  // An 'A' becomes 'B' and anything else becomes 'A', so the text is sure to change yet stays
  // within the base64url alphabet.
  flipped_payload[10] = flipped_payload[10] == 'A' ? 'B' : 'A';
  std::string flipped_signature = signature;
  flipped_signature[5] = flipped_signature[5] == 'A' ? 'B' : 'A';
  const std::string other_run = issue_path_lease(secret_of(10), model_input(), now).text;
  // Issued 121 s ago with a life of 120 s, this lease ended one second before now.
  const std::string expired = issue_path_lease(secret, model_input(), now - 121'000).text;

  // Signed correctly, but not the lease's form: keys out of order, a wrong type.
  std::string text = payload_text(good);
  auto reordered = base::parse_json_strict_ordered(text).value();
  // Inserting "operation" first moves it ahead of "version"; the loop then adds the other keys in
  // their old order. The values are untouched, so order is the sole difference.
  base::OrderedJson swapped_keys = base::OrderedJson::object();
  swapped_keys["operation"] = reordered["operation"];
  for (auto& [key, value] : reordered.items()) {
    if (key != "operation") swapped_keys[key] = value;
  }
  auto wrong_type = reordered;
  wrong_type["size_bytes"] = "1234";
  // In Python True equals 1 and passes as an int, so a loose check would let this version through.
  auto boolean_version = reordered;
  boolean_version["version"] = true;

  // The verdicts below are matched by position, so a new lease belongs at the end.
  const std::vector<std::string> leases = {
      good,
      flipped_payload + "." + signature,
      payload + "." + flipped_signature,
      signature + "." + payload,
      other_run,
      expired,
      signed_lease(base::dump_json(swapped_keys), secret),
      signed_lease(base::dump_json(wrong_type), secret),
      signed_lease(base::dump_json(boolean_version), secret),
  };
  auto verdicts = standin_verdicts(secret, leases);
  ASSERT_EQ(verdicts.size(), leases.size());
  EXPECT_EQ(verdicts[0], R"(ok load-model C:\models\a "b".gguf)");
  EXPECT_EQ(verdicts[1], "refused: bad signature");
  EXPECT_EQ(verdicts[2], "refused: bad signature");
  EXPECT_EQ(verdicts[3], "refused: bad signature");
  EXPECT_EQ(verdicts[4], "refused: bad signature");
  // This signature is good, so the refusal comes from the clock alone.
  EXPECT_EQ(verdicts[5], "refused: expired");
  EXPECT_TRUE(verdicts[6].starts_with("refused: keys differ")) << verdicts[6];
  EXPECT_EQ(verdicts[7], "refused: size_bytes has the wrong type");
  EXPECT_EQ(verdicts[8], "refused: version has the wrong type");
}

}  // namespace
}  // namespace rorer_edazuri
