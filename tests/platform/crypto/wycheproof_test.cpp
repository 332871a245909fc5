// Every case of the Wycheproof files: "valid" accepted with the expected output, "invalid"
// rejected, and each kind of "acceptable" case given a deliberate outcome.

#include <gtest/gtest.h>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "tests/platform/crypto/test_vectors.hpp"

namespace tamrel::crypto {
namespace {

using testing::concat;
using testing::errorCodeOf;
using testing::hex;
using testing::sameBytes;
namespace json = boost::json;

// Calls `check(group, test, label)` for every test of the file; returns how many ran.
template <class Check>
std::size_t forEachCase(const std::string& file, Check check) {
  json::value root = testing::loadTestData("wycheproof/" + file);
  std::size_t count = 0;
  for (const json::value& group : root.at("testGroups").as_array()) {
    for (const json::value& test : group.at("tests").as_array()) {
      const json::object& t = test.as_object();
      std::string label = file + " tcId " + std::to_string(t.at("tcId").as_int64()) + " (" +
                          std::string(t.at("comment").as_string()) + ")";
      check(group.as_object(), t, label);
      ++count;
    }
  }
  EXPECT_EQ(count, static_cast<std::size_t>(root.at("numberOfTests").as_int64())) << file;
  return count;
}

std::string_view resultOf(const json::object& test) { return test.at("result").as_string(); }

bool hasFlag(const json::object& test, std::string_view flag) {
  for (const json::value& f : test.at("flags").as_array())
    if (f.as_string() == flag) return true;
  return false;
}

TEST(WycheproofTest, X25519) {
  forEachCase("x25519_test.json", [](const json::object&, const json::object& t, const std::string& label) {
    ASSERT_NE(resultOf(t), "invalid") << label;  // the file has none; they would need a rule here
    auto priv = X25519PrivateKey::fromRaw(hex(t.at("private")));
    auto pub = X25519PublicKey::fromRaw(hex(t.at("public")));
    Bytes expected = hex(t.at("shared"));
    bool zero = std::all_of(expected.begin(), expected.end(), [](std::uint8_t b) { return b == 0; });
    // Our choice for "acceptable" cases: compute exactly as RFC 7748 does (top bit of the public
    // key masked, non-canonical values reduced, twist points used as given) and return that
    // result, except when it is all zero (low-order public keys, flag ZeroSharedSecret), which is
    // refused: an all-zero secret carries no contribution from our key, and the HPKE KEM must
    // reject it.
    if (zero) {
      EXPECT_TRUE(hasFlag(t, "ZeroSharedSecret")) << label;
      EXPECT_EQ(errorCodeOf([&] { priv.sharedSecret(pub); }), crypto_error::invalidSharedSecret) << label;
    } else {
      EXPECT_TRUE(sameBytes(priv.sharedSecret(pub), expected)) << label;
    }
  });
}

TEST(WycheproofTest, Ed25519) {
  forEachCase("ed25519_test.json", [](const json::object& group, const json::object& t, const std::string& label) {
    auto key = Ed25519PublicKey::fromRaw(hex(group.at("publicKey").at("pk")));
    bool valid = key.isValidSignature(hex(t.at("sig")), hex(t.at("msg")));
    // No "acceptable" cases: malleable (non-canonical S), truncated and padded signatures and
    // invalid encodings are all "invalid" and must be rejected.
    EXPECT_EQ(valid, resultOf(t) == "valid") << label;
  });
}

// Checks one AEAD case through the public seal/open pair.
template <class Seal, class Open>
void checkAeadCase(const json::object& group, const json::object& t, const std::string& label, Seal seal,
                   Open open) {
  Bytes key = hex(t.at("key")), iv = hex(t.at("iv")), aad = hex(t.at("aad")), msg = hex(t.at("msg"));
  Bytes sealed = concat(hex(t.at("ct")), hex(t.at("tag")));
  ASSERT_EQ(group.at("tagSize").as_int64(), 128) << label;
  if (key.size() != aeadKeySize) {
    // AES-128 and AES-192 cases: only 256-bit keys are offered.
    EXPECT_EQ(errorCodeOf([&] { open(key, iv, sealed, aad); }), crypto_error::incorrectKeySize) << label;
  } else if (iv.size() != aeadNonceSize) {
    // Nonces of any other length (valid for GCM in general, invalid for ChaCha20-Poly1305) are
    // refused before any work: every caller uses 12 bytes.
    EXPECT_EQ(errorCodeOf([&] { open(key, iv, sealed, aad); }), crypto_error::incorrectParameterSize) << label;
  } else if (resultOf(t) == "valid") {
    EXPECT_EQ(seal(key, iv, msg, aad), sealed) << label;
    EXPECT_EQ(open(key, iv, sealed, aad), msg) << label;
  } else {
    ASSERT_EQ(resultOf(t), "invalid") << label;
    EXPECT_EQ(errorCodeOf([&] { open(key, iv, sealed, aad); }), crypto_error::authenticationFailure) << label;
  }
}

TEST(WycheproofTest, AesGcm) {
  std::size_t inScope = 0;
  forEachCase("aes_gcm_test.json", [&](const json::object& group, const json::object& t, const std::string& label) {
    if (group.at("keySize").as_int64() == 256 && group.at("ivSize").as_int64() == 96) ++inScope;
    checkAeadCase(group, t, label, aesGcmSeal, aesGcmOpen);
  });
  EXPECT_EQ(inScope, 66u);  // 39 valid and 27 invalid cases with 256-bit keys and 12-byte IVs
}

TEST(WycheproofTest, ChaCha20Poly1305) {
  forEachCase("chacha20_poly1305_test.json", [](const json::object& group, const json::object& t, const std::string& label) {
    checkAeadCase(group, t, label, chachaPolySeal, chachaPolyOpen);
  });
}

TEST(WycheproofTest, HkdfSha256) {
  forEachCase("hkdf_sha256_test.json", [](const json::object&, const json::object& t, const std::string& label) {
    auto size = static_cast<std::size_t>(t.at("size").as_int64());
    auto derive = [&] { return hkdf(hex(t.at("ikm")), hex(t.at("salt")), hex(t.at("info")), size); };
    if (resultOf(t) == "valid") {
      EXPECT_TRUE(sameBytes(derive(), hex(t.at("okm")))) << label;
    } else {
      // The invalid cases ask for more than 255 blocks of output.
      EXPECT_EQ(errorCodeOf(derive), crypto_error::incorrectParameterSize) << label;
    }
  });
}

TEST(WycheproofTest, HmacSha256) {
  forEachCase("hmac_sha256_test.json", [](const json::object& group, const json::object& t, const std::string& label) {
    // Groups with a 128-bit tag compare the code's first 16 bytes, as a truncating verifier does.
    auto tagBytes = static_cast<std::size_t>(group.at("tagSize").as_int64() / 8);
    Bytes code = hmacSha256(hex(t.at("key")), hex(t.at("msg")));
    code.resize(tagBytes);
    EXPECT_EQ(code == hex(t.at("tag")), resultOf(t) == "valid") << label;
  });
}

}  // namespace
}  // namespace tamrel::crypto
