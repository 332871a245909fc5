// The primitives' own contracts: known answers for what the Wycheproof files do not cover (key
// derivation of public keys, signing, digests), size checks and authentication failures.

#include <gtest/gtest.h>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "tests/platform/crypto/test_vectors.hpp"

namespace tamrel::crypto {
namespace {

using testing::errorCodeOf;
using testing::hex;
using testing::sameBytes;

// Copies the characters of a string as raw bytes with no terminator, so text("abc") is the three
// bytes a, b, c and text("") is empty.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fixed expected outputs for SHA-256 on empty and short input, then HKDF checked stage by stage
// and as one call, so a fault in extract, in expand or in how hkdf chains them shows up
// separately.
TEST(HashTest, KnownAnswers) {
  EXPECT_EQ(sha256({}), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256(text("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

  // RFC 5869 test case 1: extract and expand separately, and together.
  Bytes ikm(22, 0x0b), salt = hex("000102030405060708090a0b0c"), info = hex("f0f1f2f3f4f5f6f7f8f9");
  Bytes okm = hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Extract turns salt and input keying material into the pseudorandom key that expand then
  // stretches; hkdf must give the same 42 bytes as the two calls made in sequence.
  SecureBytes prk = hkdfExtract(salt, ikm);
  EXPECT_TRUE(sameBytes(prk, hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5")));
  EXPECT_TRUE(sameBytes(hkdfExpand(prk, info, 42), okm));
  EXPECT_TRUE(sameBytes(hkdf(ikm, salt, info, 42), okm));

  // The length limit of 255 blocks, checked before any work.
  EXPECT_EQ(hkdfExpand(prk, info, 8160).size(), 8160u);
  // A zero length is not an error: expand returns an empty result.
  EXPECT_EQ(hkdfExpand(prk, info, 0).size(), 0u);
  // 255 blocks of 32 bytes, the SHA-256 output size, is 8160 bytes, so 8160 succeeds and 8161 must
  // throw incorrectParameterSize.
  EXPECT_EQ(errorCodeOf([&] { hkdfExpand(prk, info, 8161); }), crypto_error::incorrectParameterSize);
}

// A digest given in pieces is the digest of the pieces joined, however they are cut.
TEST(HashTest, PiecesHashAsTheWhole) {
  // 1000 bytes of the pattern i*31+7 cut to a byte, so neighbouring pieces hold different bytes
  // and a piece hashed twice or skipped changes the digest.
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // Each cut lists piece sizes fed in order: no pieces at all, the whole at once, an empty piece
  // first, pieces that end exactly on the 64-byte block boundary (1+63, then 64 more), and an
  // empty piece between two halves.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {1000}, {0, 1000}, {1, 63, 64, 872}, {500, 0, 500}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(::testing::PrintToString(cut));
    Sha256 digest;
    std::size_t at = 0;
    for (std::size_t size : cut) {
      digest.update(ByteView(data).subspan(at, size));
      at += size;
    }
    // The reference digest covers only the bytes fed so far, so the empty cut is compared with the
    // digest of nothing.
    EXPECT_EQ(digest.finish(), sha256(ByteView(data).first(at)));
  }
}

// Zero bytes gives an empty vector, and two 32-byte draws must differ, which a fixed or repeating
// source would fail.
TEST(HashTest, RandomBytesAreFreshEachCall) {
  EXPECT_TRUE(randomBytes(0).empty());
  Bytes a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Curve25519Test, X25519KnownAnswerAndRoundTrip) {
  // RFC 7748 section 6.1.
  auto alice = X25519PrivateKey::fromRaw(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519PrivateKey::fromRaw(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_TRUE(sameBytes(alice.publicKey().rawRepresentation(),
                        hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_TRUE(sameBytes(bob.publicKey().rawRepresentation(),
                        hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")));
  Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same expected secret.
  EXPECT_TRUE(sameBytes(alice.sharedSecret(bob.publicKey()), shared));
  EXPECT_TRUE(sameBytes(bob.sharedSecret(alice.publicKey()), shared));

  // A generated key survives its raw form.
  auto fresh = X25519PrivateKey::generate();
  // A generated key rebuilt from its raw bytes must derive the same public key, and that public
  // key must survive its own raw form.
  auto again = X25519PrivateKey::fromRaw(fresh.rawRepresentation());
  EXPECT_EQ(again.publicKey(), fresh.publicKey());
  EXPECT_EQ(X25519PublicKey::fromRaw(fresh.publicKey().rawRepresentation()), fresh.publicKey());
  // Agreement also holds between a freshly generated key and a fixed one, in both directions.
  EXPECT_TRUE(sameBytes(fresh.sharedSecret(alice.publicKey()), alice.sharedSecret(fresh.publicKey())));
}

TEST(Curve25519Test, Ed25519SignsAndVerifies) {
  // RFC 8032 section 7.1, test 1.
  auto key = Ed25519PrivateKey::fromSeed(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  EXPECT_TRUE(sameBytes(key.publicKey().rawRepresentation(),
                        hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  // Signing is deterministic, so the empty message under the fixed seed must give exactly the
  // expected 64-byte signature, which must then verify.
  Bytes signature = key.sign({});
  EXPECT_EQ(signature, hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc"
                           "61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(key.publicKey().isValidSignature(signature, {}));

  // A generated key: its seed round-trips, and a signature binds key and message.
  auto signer = Ed25519PrivateKey::generate();
  // fromSeed accepts what rawRepresentation returns, so the private key's raw form is its seed and
  // rebuilding from it gives the same public key.
  EXPECT_EQ(Ed25519PrivateKey::fromSeed(signer.rawRepresentation()).publicKey(), signer.publicKey());
  Bytes message = text("routing proof payload");
  Bytes sig = signer.sign(message);
  auto verifier = Ed25519PublicKey::fromRaw(signer.publicKey().rawRepresentation());
  EXPECT_TRUE(verifier.isValidSignature(sig, message));
  // One changed letter, a different public key, or a signature cut to 63 bytes must each make
  // verification return false; a throw would fail the test.
  EXPECT_FALSE(verifier.isValidSignature(sig, text("routing proof payloaD")));
  EXPECT_FALSE(key.publicKey().isValidSignature(sig, message));
  EXPECT_FALSE(verifier.isValidSignature(ByteView(sig).first(63), message));
}

TEST(Curve25519Test, KeysOfTheWrongSizeAreRefused) {
  // Sizes around the 32-byte key length: empty, one short, one over, and double. Each of the four
  // factories must refuse every one with incorrectKeySize, so a 64-byte input is not taken as a
  // seed.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    Bytes raw(size, 7);
    SCOPED_TRACE(size);
    EXPECT_EQ(errorCodeOf([&] { X25519PrivateKey::fromRaw(raw); }), crypto_error::incorrectKeySize);
    EXPECT_EQ(errorCodeOf([&] { X25519PublicKey::fromRaw(raw); }), crypto_error::incorrectKeySize);
    EXPECT_EQ(errorCodeOf([&] { Ed25519PrivateKey::fromSeed(raw); }), crypto_error::incorrectKeySize);
    EXPECT_EQ(errorCodeOf([&] { Ed25519PublicKey::fromRaw(raw); }), crypto_error::incorrectKeySize);
  }
}

// One cipher under test: its one-shot seal and open functions, taking key, nonce, input and
// additional data in that order.
struct AeadCase {
  const char* name;
  Bytes (*seal)(ByteView, ByteView, ByteView, ByteView);
  Bytes (*open)(ByteView, ByteView, ByteView, ByteView);
};

// Parameterised so every test below runs once per cipher listed in the instantiation.
class AeadTest : public ::testing::TestWithParam<AeadCase> {};

TEST_P(AeadTest, TamperingFailsAuthentication) {
  const Bytes key(32, 0x42), nonce = hex("000000000000000000000001"), aad = text("link/phone");
  const Bytes plaintext = text("a packet");
  Bytes sealed = GetParam().seal(key, nonce, plaintext, aad);
  // Sealed output is the ciphertext, as long as the plaintext, followed by a tag of aeadTagSize
  // bytes.
  ASSERT_EQ(sealed.size(), plaintext.size() + aeadTagSize);
  ASSERT_EQ(GetParam().open(key, nonce, sealed, aad), plaintext);
  // An empty plaintext still seals to a tag alone, and that tag opens back to an empty result.
  EXPECT_EQ(GetParam().open(key, nonce, GetParam().seal(key, nonce, {}, aad), aad), Bytes{});

  // Takes its vector by value, so each case gets its own copy with the top bit of one byte
  // flipped.
  auto flip = [](Bytes b, std::size_t i) {
    b.at(i) ^= 0x80;
    return b;
  };
  struct Tamper {
    const char* what;
    Bytes key, nonce, sealed, aad;
  };
  // Each case changes exactly one input by one bit: the first ciphertext byte, the last (tag)
  // byte, the fifth aad byte, the last nonce byte or the last key byte.
  for (const Tamper& t : {Tamper{"ciphertext", key, nonce, flip(sealed, 0), aad},
                          Tamper{"tag", key, nonce, flip(sealed, sealed.size() - 1), aad},
                          Tamper{"aad", key, nonce, sealed, flip(aad, 4)},
                          Tamper{"nonce", key, flip(nonce, 11), sealed, aad},
                          Tamper{"key", flip(key, 31), nonce, sealed, aad}}) {
    // Every tampered input must be refused with authenticationFailure rather than opening to
    // altered plaintext.
    EXPECT_EQ(errorCodeOf([&] { GetParam().open(t.key, t.nonce, t.sealed, t.aad); }),
              crypto_error::authenticationFailure)
        << t.what;
  }
}

// Size faults have their own errors, distinct from authentication.
TEST_P(AeadTest, SizesAreCheckedFirst) {
  const Bytes key(32, 1), nonce(12, 2);
  // 16- and 33-byte keys give incorrectKeySize on either side; an 8-byte nonce, or a sealed input
  // of 15 bytes, too short to hold a tag, gives incorrectParameterSize.
  EXPECT_EQ(errorCodeOf([&] { GetParam().seal(Bytes(16, 1), nonce, {}, {}); }), crypto_error::incorrectKeySize);
  EXPECT_EQ(errorCodeOf([&] { GetParam().open(Bytes(33, 1), nonce, Bytes(16, 0), {}); }),
            crypto_error::incorrectKeySize);
  EXPECT_EQ(errorCodeOf([&] { GetParam().seal(key, Bytes(8, 2), {}, {}); }),
            crypto_error::incorrectParameterSize);
  EXPECT_EQ(errorCodeOf([&] { GetParam().open(key, nonce, Bytes(15, 0), {}); }),
            crypto_error::incorrectParameterSize);
}

// The name function turns each case's name into the test's suffix, so a failure shows which cipher
// broke.
INSTANTIATE_TEST_SUITE_P(Ciphers, AeadTest,
                         ::testing::Values(AeadCase{"AesGcm", aesGcmSeal, aesGcmOpen},
                                           AeadCase{"ChaChaPoly", chachaPolySeal, chachaPolyOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

// A context kept across messages must give every message exactly what a fresh one would: no
// state (nonce, additional data, Poly1305 sums, a failed open) may carry over to the next.
TEST(ChaChaPolyContextTest, EachMessageMatchesTheOneShotFunctions) {
  const Bytes key(32, 0x42), otherKey(32, 0x17);
  // One context, keyed once, serves every message below, so any state left over from one message
  // would corrupt the next.
  ChaChaPolyContext context;
  context.setKey(key);
  struct Message {
    std::size_t size;
    std::uint8_t nonceByte;
    const char* aad;
  };
  // Sizes straddle the 64-byte ChaCha20 block (63, 64) and include an empty message, a single byte
  // and lengths spanning many blocks; nonce 4 repeats with different aad, and the last entry
  // repeats the first exactly.
  const Message messages[] = {{1281, 1, "link/phone"}, {0, 2, "link/phone"},   {1, 3, ""},
                              {63, 4, "another aad"},  {64, 4, "link/server"}, {2049, 5, "x"},
                              {1281, 1, "link/phone"}};
  for (const auto& m : messages) {
    SCOPED_TRACE(m.size);
    Bytes nonce(12, 0);
    nonce[11] = m.nonceByte;
    const Bytes aad = text(m.aad);
    Bytes plaintext(m.size);
    // The plaintext depends on both position and size (i*7+size), so messages of different lengths
    // hold different bytes.
    for (std::size_t i = 0; i < m.size; ++i)
      plaintext[i] = static_cast<std::uint8_t>(i * 7 + m.size);

    // The one-shot function is the reference that each result from the context must equal byte for
    // byte.
    const Bytes expected = chachaPolySeal(key, nonce, plaintext, aad);
    Bytes sealed(m.size + aeadTagSize);
    context.seal(nonce, plaintext, aad, sealed);
    EXPECT_EQ(sealed, expected);

    // In place: the plaintext's own buffer, with room for the tag.
    Bytes inPlace = plaintext;
    inPlace.resize(m.size + aeadTagSize);
    // Input and output overlap: the input is the first m.size bytes of the same buffer that
    // receives ciphertext and tag.
    context.seal(nonce, ByteView(inPlace).first(m.size), aad, inPlace);
    EXPECT_EQ(inPlace, expected);

    // A tampered message fails and wipes what it wrote; the next open is unaffected.
    Bytes tampered = expected;
    tampered.back() ^= 1;
    // Filled with 0xEE beforehand, so the all-zero check after the refusal proves the context
    // wiped what it wrote.
    Bytes refused(m.size, 0xEE);
    EXPECT_EQ(errorCodeOf([&] { context.open(nonce, tampered, aad, refused); }),
              crypto_error::authenticationFailure);
    EXPECT_EQ(refused, Bytes(m.size, 0));
    Bytes opened(m.size);
    context.open(nonce, expected, aad, opened);
    EXPECT_EQ(opened, plaintext);
    // Opening in place: the output is the first m.size bytes of the very buffer that holds the
    // sealed message.
    context.open(nonce, inPlace, aad, std::span(inPlace).first(m.size));
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<long>(m.size)), plaintext);
  }

  // A new key replaces the old one for both directions.
  context.setKey(otherKey);
  // Sealing with the new key must equal the one-shot result under otherKey.
  const Bytes nonce(12, 9), plaintext = text("a packet");
  Bytes sealed(plaintext.size() + aeadTagSize);
  context.seal(nonce, plaintext, {}, sealed);
  EXPECT_EQ(sealed, chachaPolySeal(otherKey, nonce, plaintext, {}));
  Bytes opened(plaintext.size());
  // A message sealed under the old key must now fail, so the open side switched keys too.
  EXPECT_EQ(errorCodeOf([&] {
              context.open(nonce, chachaPolySeal(key, nonce, plaintext, {}), {}, opened);
            }),
            crypto_error::authenticationFailure);
}

TEST(ChaChaPolyContextTest, RefusesWithoutAKeyAndChecksSizes) {
  const Bytes nonce(12, 1), plaintext(8, 2);
  Bytes out(plaintext.size() + aeadTagSize);
  ChaChaPolyContext context;
  // A default-built context has no key, and sealing then reports incorrectKeySize.
  EXPECT_FALSE(context.keyed());
  EXPECT_EQ(errorCodeOf([&] { context.seal(nonce, plaintext, {}, out); }),
            crypto_error::incorrectKeySize);
  // A 31-byte key is refused and leaves the context still unkeyed.
  EXPECT_EQ(errorCodeOf([&] { context.setKey(Bytes(31, 1)); }), crypto_error::incorrectKeySize);
  EXPECT_FALSE(context.keyed());

  context.setKey(Bytes(32, 1));
  EXPECT_TRUE(context.keyed());
  // Once keyed, an 8-byte nonce, an output of 23 bytes that cannot hold plaintext and tag, and a
  // 15-byte sealed input each give incorrectParameterSize.
  EXPECT_EQ(errorCodeOf([&] { context.seal(Bytes(8, 1), plaintext, {}, out); }),
            crypto_error::incorrectParameterSize);
  EXPECT_EQ(errorCodeOf([&] { context.seal(nonce, plaintext, {}, std::span(out).first(23)); }),
            crypto_error::incorrectParameterSize);
  EXPECT_EQ(errorCodeOf([&] { context.open(nonce, Bytes(15, 0), {}, {}); }),
            crypto_error::incorrectParameterSize);
  // An output one byte larger than the plaintext is refused too: open needs the output to match
  // the plaintext's size, not merely hold it.
  Bytes opened(plaintext.size() + 1);
  context.seal(nonce, plaintext, {}, out);
  EXPECT_EQ(errorCodeOf([&] { context.open(nonce, out, {}, opened); }),
            crypto_error::incorrectParameterSize);
  // A failed key change leaves no key behind.
  EXPECT_THROW(context.setKey(Bytes(33, 1)), Error);
  // The context had a good key before, yet the refused 33-byte key leaves it unkeyed, so sealing
  // reports incorrectKeySize again.
  EXPECT_EQ(errorCodeOf([&] { context.seal(nonce, plaintext, {}, out); }),
            crypto_error::incorrectKeySize);
}

}  // namespace
}  // namespace tamrel::crypto
