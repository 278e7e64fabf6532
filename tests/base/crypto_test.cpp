/*
 * Checks the SHA-256, base64, hex, random and comparison helpers against fixed answers. The
 * encodings are run in both directions, and malformed text must come back as a failed result
 * rather than as partly decoded bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"

using namespace rorer_edazuri::base;

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // However the input is cut over the updates, the digest must match that of the whole text hashed
  // in one call.
  Sha256 incremental;
  incremental.update("a");
  incremental.update("bc");
  EXPECT_EQ(incremental.finish(), sha256("abc"));
}

TEST(Crypto, Base64BothAlphabetsRoundTrip) {
  struct Case {
    std::string raw, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.raw)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.raw)), c.url);
    auto a = base64_decode(c.standard);
    auto b = base64url_decode(c.url);
    ASSERT_TRUE(a.ok() && b.ok()) << c.standard;
    EXPECT_EQ(std::string(a->begin(), a->end()), c.raw);
    EXPECT_EQ(std::string(b->begin(), b->end()), c.raw);
  }
  // "Zg=" is not a multiple of four characters, and "Z===" carries six bits, too few for a byte.
  // "Zh==" leaves a nonzero bit behind the decoded byte, so "f" has one accepted spelling, "Zg==".
  for (const char* bad : {"Zg=", "Z===", "Zh==", "Zm9v!"}) EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  for (const char* bad : {"Zg==", "Z", "+//+"}) EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
}

TEST(Crypto, HexAndRandom) {
  auto bytes = from_hex("00ff10Ab");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(to_hex(*bytes), "00ff10ab");
  EXPECT_FALSE(from_hex("abc").ok());
  EXPECT_FALSE(from_hex("zz").ok());
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  // Larger than one read of the kernel's generator may return: every byte is filled.
  const auto large = random_bytes(40 * 1024 * 1024);
  ASSERT_EQ(large.size(), 40u * 1024 * 1024);
  // 4096 random bytes that are all zero are practically impossible, so such a tail means the
  // filling stopped early.
  EXPECT_NE(std::count(large.end() - 4096, large.end(), std::uint8_t{0}), 4096) << "the tail was left unfilled";
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secrets"));
}
