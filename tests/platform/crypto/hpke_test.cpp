// HPKE against the RFC's own vectors and the vectors of the suite in use, and its failure cases.

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/hpke.hpp"
#include "tests/platform/crypto/test_vectors.hpp"

namespace tamrel::crypto::hpke {
namespace {

using crypto::testing::errorCodeOf;
using crypto::testing::hex;
using crypto::testing::hexField;
using crypto::testing::sameBytes;
namespace json = boost::json;

// Reads the suite from a vector. The KEM and KDF ids are only checked with EXPECT, so a mismatch
// fails the test, yet the fixed X25519 KEM and SHA-256 KDF are still returned; the AEAD id is cast
// as given.
Suite suiteOf(const json::object& v) {
  EXPECT_EQ(v.at("kem_id").as_int64(), 0x20);
  EXPECT_EQ(v.at("kdf_id").as_int64(), 1);
  return Suite{Kem::x25519HkdfSha256, Kdf::hkdfSha256, static_cast<Aead>(v.at("aead_id").as_int64())};
}

// The keys and inputs of one vector.
struct VectorKeys {
  // Parses every key and input of one vector from hex and fails the test if a private key does not
  // derive the public key the vector lists, which catches a misread key before any protocol check.
  explicit VectorKeys(const json::object& v)
      : mode(static_cast<Mode>(v.at("mode").as_int64())),
        suite(suiteOf(v)),
        ephemeral(X25519PrivateKey::fromRaw(hex(v.at("skEm")))),
        recipient(X25519PrivateKey::fromRaw(hex(v.at("skRm")))),
        info(hex(v.at("info"))),
        psk(hexField(v, "psk")),
        pskId(hexField(v, "psk_id")) {
    // A sender key exists only when the vector has skSm; its presence then chooses the auth KEM
    // and the auth recipient factory.
    if (v.contains("skSm")) sender.emplace(X25519PrivateKey::fromRaw(hex(v.at("skSm"))));
    EXPECT_TRUE(sameBytes(ephemeral.publicKey().rawRepresentation(), hex(v.at("pkEm"))));
    EXPECT_TRUE(sameBytes(recipient.publicKey().rawRepresentation(), hex(v.at("pkRm"))));
    if (sender) {
      EXPECT_TRUE(sameBytes(sender->publicKey().rawRepresentation(), hex(v.at("pkSm"))));
    }
  }

  // Uses the vector's fixed ephemeral key instead of a fresh one, so the encapsulated key and
  // every ciphertext are reproducible; the sender key is passed only when present.
  Sender makeSender() const {
    return detail::senderWithEphemeralKey(mode, suite, recipient.publicKey(), info, ephemeral,
                                          sender ? &*sender : nullptr, psk, pskId);
  }

  // The recipient through the public factory of its mode.
  Recipient makeRecipient(ByteView enc) const {
    // Picks the factory for the mode; the auth modes dereference sender, so their vectors must
    // have supplied skSm.
    switch (mode) {
      case Mode::base: return Recipient::base(suite, recipient, info, enc);
      case Mode::psk: return Recipient::psk(suite, recipient, info, enc, psk, pskId);
      case Mode::auth: return Recipient::auth(suite, recipient, info, enc, sender->publicKey());
      case Mode::authPsk:
        return Recipient::authPsk(suite, recipient, info, enc, sender->publicKey(), psk, pskId);
    }
    // Reached only if mode holds a value outside the four enumerators, which the cast from the
    // file's integer allows.
    throw std::logic_error("mode");
  }

  Mode mode;
  Suite suite;
  X25519PrivateKey ephemeral;
  X25519PrivateKey recipient;
  // Set only when the vector has a sender key.
  std::optional<X25519PrivateKey> sender;
  Bytes info, psk, pskId;
};

TEST(HpkeTest, Rfc9180X25519Vectors) {
  json::value root = crypto::testing::loadTestData("hpke/rfc9180-x25519.json");
  // Counted so that a file with fewer vectors or encryptions than expected fails instead of
  // passing quietly.
  std::size_t vectors = 0, encryptions = 0;
  for (const json::value& entry : root.as_array()) {
    const json::object& v = entry.as_object();
    const std::string label = std::string(v.at("suite").as_string()) + " mode " +
                              std::to_string(v.at("mode").as_int64());
    SCOPED_TRACE(label);
    VectorKeys keys(v);
    Bytes enc = hex(v.at("enc"));

    // The KEM on both sides.
    detail::Encapsulation kem =
        keys.sender ? detail::authEncap(keys.recipient.publicKey(), *keys.sender, keys.ephemeral)
                    : detail::encap(keys.recipient.publicKey(), keys.ephemeral);
    // The encapsulated key must match the vector, and so must the shared secret the sender
    // derives.
    EXPECT_EQ(kem.enc, enc);
    EXPECT_TRUE(sameBytes(kem.sharedSecret, hex(v.at("shared_secret"))));
    // The recipient's side must recover the same shared secret from the encapsulated key.
    SecureBytes decapsulated = keys.sender ? detail::authDecap(enc, keys.recipient, keys.sender->publicKey())
                                           : detail::decap(enc, keys.recipient);
    EXPECT_TRUE(sameBytes(decapsulated, hex(v.at("shared_secret"))));

    // The key schedule, through the sender's set-up.
    Sender sender = keys.makeSender();
    EXPECT_EQ(sender.encapsulatedKey(), enc);
    // secretsOf exposes the derived key, base nonce and exporter secret, so each output of the key
    // schedule is checked, not just the ciphertexts.
    detail::ContextSecrets secrets = detail::secretsOf(sender.context());
    EXPECT_TRUE(sameBytes(secrets.key, hex(v.at("key"))));
    EXPECT_EQ(secrets.baseNonce, hex(v.at("base_nonce")));
    EXPECT_TRUE(sameBytes(secrets.exporterSecret, hex(v.at("exporter_secret"))));

    // Every listed encryption, in order. The vectors skip sequence numbers (4, 255, 256...);
    // both sides step over the gaps by sealing and opening filler messages.
    Recipient recipient = keys.makeRecipient(enc);
    // The recipient is made through the public factory, so it is matched against the sender along
    // the path real callers use.
    for (const json::value& e : v.at("encryptions").as_array()) {
      const json::object& enc_ = e.as_object();
      auto seq = static_cast<std::uint64_t>(enc_.at("sequence_number").as_int64());
      Bytes aad = hex(enc_.at("aad")), pt = hex(enc_.at("pt"));
      // Each seal advances the sequence number by one; filler messages bring the sender up to the
      // listed number, and opening each filler keeps the recipient in step.
      while (sender.context().sequenceNumber() < seq) {
        Bytes filler = sender.seal(pt, aad);
        EXPECT_EQ(recipient.open(filler, aad), pt);
      }
      // Stops this vector if the recipient's counter drifted, since every later ciphertext would
      // then mismatch.
      ASSERT_EQ(recipient.context().sequenceNumber(), seq);
      Bytes ct = sender.seal(pt, aad);
      EXPECT_EQ(ct, hex(enc_.at("ct"))) << "sequence " << seq;
      EXPECT_EQ(recipient.open(ct, aad), pt) << "sequence " << seq;
      ++encryptions;
    }

    // Both sides export the same secrets, which depend on the exporter context.
    const Bytes ctxA = hex("00"), ctxB = hex("54657374436f6e74657874");
    // The same context and length give equal secrets on both sides, and a different context gives
    // a different secret.
    EXPECT_TRUE(sameBytes(sender.exportSecret(ctxA, 32), recipient.exportSecret(ctxA, 32)));
    EXPECT_FALSE(sameBytes(sender.exportSecret(ctxA, 32), sender.exportSecret(ctxB, 32)));
    ++vectors;
  }
  EXPECT_EQ(vectors, 8u);  // modes 0 to 3 for AES-128-GCM and ChaCha20-Poly1305
  // Total of listed encryptions across all vectors, so a vector with missing entries is caught.
  EXPECT_EQ(encryptions, 48u);
}

TEST(HpkeTest, SuiteInUseVectors) {
  json::value root = crypto::testing::loadTestData("hpke/x25519-sha256-aes256gcm.json");
  std::size_t count = 0;
  for (const json::value& entry : root.at("vectors").as_array()) {
    const json::object& v = entry.as_object();
    SCOPED_TRACE(std::string(v.at("name").as_string()));
    VectorKeys keys(v);
    // Every vector in this file must use the suite the rest of the code uses.
    EXPECT_EQ(keys.suite, x25519Sha256AesGcm256);
    Bytes aad = hex(v.at("aad")), pt = hex(v.at("pt")), ct = hex(v.at("ct")), enc = hex(v.at("enc"));

    // One seal per vector, at sequence number 0, compared with the listed ciphertext.
    Sender sender = keys.makeSender();
    EXPECT_EQ(sender.encapsulatedKey(), enc);
    EXPECT_EQ(sender.seal(pt, aad), ct);

    Recipient recipient = keys.makeRecipient(enc);
    EXPECT_EQ(recipient.open(ct, aad), pt);
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

// A device and a service key pair, and one auth-mode message sealed between them.
class HpkeFailureTest : public ::testing::Test {
 protected:
  // Fresh key pairs for every test, so no result depends on fixed key values.
  X25519PrivateKey device = X25519PrivateKey::generate();
  X25519PrivateKey service = X25519PrivateKey::generate();
  Bytes info = hex("7265717565737420696e666f");
  Bytes aad = hex("616164");
  Bytes plaintext = Bytes(100, 0x5a);

  // Opens as the service in auth mode with the device as sender; each argument can be changed on
  // its own to make a failure case.
  Bytes open(ByteView enc, ByteView ciphertext, ByteView openInfo, ByteView openAad) {
    Recipient recipient = Recipient::auth(x25519Sha256AesGcm256, service, openInfo, enc, device.publicKey());
    return recipient.open(ciphertext, openAad);
  }
};

TEST_F(HpkeFailureTest, AnyFlippedBitFailsToOpen) {
  Sender sender = Sender::auth(x25519Sha256AesGcm256, service.publicKey(), info, device);
  const Bytes enc = sender.encapsulatedKey();
  const Bytes ct = sender.seal(plaintext, aad);
  // The ciphertext is the 100-byte plaintext plus a 16-byte tag, and the untouched message must
  // open before any tampering is tried.
  ASSERT_EQ(ct.size(), plaintext.size() + 16);
  ASSERT_EQ(open(enc, ct, info, aad), plaintext);

  struct Case {
    const char* name;
    Bytes enc, ct, info, aad;
  };
  // Takes the vector by value and flips its lowest bit at one index, leaving the originals intact
  // for the other cases.
  auto flip = [](Bytes b, std::size_t index) {
    b.at(index) ^= 0x01;
    return b;
  };
  // Each case changes one bit in one input: the encapsulated key, a ciphertext byte, the last
  // (tag) byte, the info, or the aad.
  const Case cases[] = {
      {"enc", flip(enc, 7), ct, info, aad},
      {"ciphertext", enc, flip(ct, 3), info, aad},
      {"tag", enc, flip(ct, ct.size() - 1), info, aad},
      {"info", enc, ct, flip(info, 0), aad},
      {"aad", enc, ct, info, flip(aad, 2)},
  };
  // Any success fails the test, and any refusal must be authenticationFailure: a changed enc or
  // info gives a different key, which shows up only as a tag mismatch.
  for (const Case& c : cases) {
    try {
      open(c.enc, c.ct, c.info, c.aad);
      ADD_FAILURE() << "opened with a flipped bit in " << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(crypto_error::is(e, crypto_error::authenticationFailure)) << c.name << ": " << e.what();
    }
  }
}

TEST_F(HpkeFailureTest, AllZeroPublicKeyIsRefused) {
  const Bytes zero(32, 0);
  // fromRaw accepts a key of the right size, so the refusal must come when the key is used.
  auto zeroKey = X25519PublicKey::fromRaw(zero);
  // As the recipient's key, the sender's key, and the encapsulated key.
  EXPECT_EQ(errorCodeOf([&] { Sender::auth(x25519Sha256AesGcm256, zeroKey, info, device); }),
            crypto_error::invalidSharedSecret);
  // The same refusal when the zero key arrives as the encapsulated key on the recipient's side.
  EXPECT_EQ(errorCodeOf([&] { Recipient::auth(x25519Sha256AesGcm256, service, info, zero, device.publicKey()); }),
            crypto_error::invalidSharedSecret);
  // A genuine encapsulated key, so that only the zero sender key can cause the refusal that
  // follows.
  Sender sender = Sender::base(x25519Sha256AesGcm256, service.publicKey(), info);
  EXPECT_EQ(errorCodeOf([&] {
              Recipient::auth(x25519Sha256AesGcm256, service, info, sender.encapsulatedKey(), zeroKey);
            }),
            crypto_error::invalidSharedSecret);
  // The plain X25519 shared-secret call refuses it the same way.
  EXPECT_EQ(errorCodeOf([&] { device.sharedSecret(zeroKey); }), crypto_error::invalidSharedSecret);
}

TEST_F(HpkeFailureTest, FailedOpenKeepsTheSequenceNumber) {
  Sender sender = Sender::auth(x25519Sha256AesGcm256, service.publicKey(), info, device);
  Bytes first = sender.seal(plaintext, aad);
  Bytes second = sender.seal(plaintext, aad);
  EXPECT_NE(first, second);  // a fresh nonce per sequence number
  Recipient recipient = Recipient::auth(x25519Sha256AesGcm256, service, info, sender.encapsulatedKey(),
                                        device.publicKey());
  // The recipient expects sequence 0, but second was sealed at 1, so the open fails.
  EXPECT_THROW(recipient.open(second, aad), Error);  // out of order
  // The failed open must not have advanced the counter, or first could never be opened.
  EXPECT_EQ(recipient.context().sequenceNumber(), 0u);
  // After the failure, messages still open in order and the counter reaches 2.
  EXPECT_EQ(recipient.open(first, aad), plaintext);
  EXPECT_EQ(recipient.open(second, aad), plaintext);
  EXPECT_EQ(recipient.context().sequenceNumber(), 2u);
}

TEST_F(HpkeFailureTest, CallerBuffersMatchTheAllocatingForms) {
  auto ephemeral = X25519PrivateKey::generate();
  // Both senders share one fixed ephemeral key, so they derive the same context and their first
  // seals must be identical.
  auto makeSender = [&] {
    return detail::senderWithEphemeralKey(Mode::auth, x25519Sha256AesGcm256, service.publicKey(), info,
                                          ephemeral, &device);
  };
  Sender a = makeSender(), b = makeSender();
  Bytes expected = a.seal(plaintext, aad);
  // 32 bytes of encapsulated key, then ciphertext and tag: 32 + 100 + 16 = 148 bytes.
  Bytes wire(32 + plaintext.size() + 16);  // encapsulated key, then the ciphertext, as on the wire
  std::copy(b.encapsulatedKey().begin(), b.encapsulatedKey().end(), wire.begin());
  // From offset 31 the span is 117 bytes, one more than ciphertext and tag need; sealInto wants an
  // exact fit and refuses.
  EXPECT_EQ(errorCodeOf([&] { b.sealInto(plaintext, aad, std::span(wire).subspan(31)); }),
            crypto_error::incorrectParameterSize);
  // The refused seal did not use up sequence number 0.
  EXPECT_EQ(b.context().sequenceNumber(), 0u);
  // From offset 32 the span is exactly 116 bytes, and its contents must equal what the allocating
  // seal returned.
  b.sealInto(plaintext, aad, std::span(wire).subspan(32));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wire.begin() + 32, wire.end()));

  // The recipient reads the encapsulated key straight from the front of the wire buffer.
  Recipient recipient = Recipient::auth(x25519Sha256AesGcm256, service, info,
                                        ByteView(wire).first(32), device.publicKey());
  Bytes out(plaintext.size(), 0xEE);
  // An output of 99 bytes, one short of the plaintext, is refused by size before any decryption.
  EXPECT_EQ(errorCodeOf([&] { recipient.openInto(ByteView(wire).subspan(32), aad, std::span(out).first(99)); }),
            crypto_error::incorrectParameterSize);
  // Passing info as the additional data fails the tag, and the output's 0xEE fill must be zeroed.
  EXPECT_EQ(errorCodeOf([&] { recipient.openInto(ByteView(wire).subspan(32), info, out); }),
            crypto_error::authenticationFailure);
  EXPECT_EQ(out, Bytes(plaintext.size(), 0));  // nothing unauthenticated is left behind
  recipient.openInto(ByteView(wire).subspan(32), aad, out);
  EXPECT_EQ(out, plaintext);
}

// An open in steps writes the same plaintext as one open, wherever its pieces go; a tag that does
// not match zeroes every piece written and keeps the sequence number, as does an opening dropped
// unfinished; pieces beyond the plaintext, or a finish before all of it, are refused.
TEST_F(HpkeFailureTest, OpeningInStepsMatchesOneOpen) {
  // Two messages from one sender, at sequence numbers 0 and 1.
  Sender sender = Sender::auth(x25519Sha256AesGcm256, service.publicKey(), info, device);
  const Bytes first = sender.seal(plaintext, aad), second = sender.seal(plaintext, aad);
  auto recipient = [&] {
    return Recipient::auth(x25519Sha256AesGcm256, service, info, sender.encapsulatedKey(),
                           device.publicKey());
  };
  // Pieces of these sizes, into two buffers: the head to one, the rest to another.
  const std::vector<std::vector<std::size_t>> splits = {{100}, {4, 96}, {4, 0, 10, 86}, {1, 99}};
  // Each split gives the first piece to head and the rest, in order, to slices of rest; a zero
  // size is a valid empty piece.
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    // A fresh recipient for each split, so every split opens first at sequence number 0.
    Recipient opener = recipient();
    Bytes head(split[0], 0xEE), rest(plaintext.size() - split[0], 0xEE);
    // beginOpen starts a streamed open of one message; next writes successive pieces of plaintext,
    // and finish checks the tag and only then advances the sequence number.
    auto opening = opener.context().beginOpen(first, aad);
    opening.next(head);
    std::size_t at = 0;
    for (std::size_t i = 1; i < split.size(); ++i) {
      opening.next(std::span(rest).subspan(at, split[i]));
      at += split[i];
    }
    // remaining counts plaintext bytes not yet written, which must be 0 before finish.
    EXPECT_EQ(opening.remaining(), 0u);
    opening.finish();
    // Joining both buffers must rebuild the whole plaintext, whatever the cut.
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(head, plaintext);
    // A successful finish advanced the counter by one, so second opens next.
    EXPECT_EQ(opener.context().sequenceNumber(), 1u);
    EXPECT_EQ(opener.open(second, aad), plaintext);  // the next message opens in turn
  }

  Recipient opener = recipient();
  Bytes head(4, 0xEE), rest(96, 0xEE);
  {
    // The wrong additional data makes the tag fail, but pieces are still written before finish
    // checks it.
    auto opening = opener.context().beginOpen(first, info);  // other additional data
    opening.next(head);
    Bytes tooMuch(97);
    // 97 bytes is more than the 96 still unwritten, and a finish with bytes left is refused;
    // neither ends the opening, as the next call still works.
    EXPECT_EQ(errorCodeOf([&] { opening.next(tooMuch); }), crypto_error::incorrectParameterSize);
    EXPECT_EQ(errorCodeOf([&] { opening.finish(); }), crypto_error::incorrectParameterSize);
    opening.next(rest);
    // The tag mismatch zeroes both buffers, including head, which was written two calls earlier.
    EXPECT_EQ(errorCodeOf([&] { opening.finish(); }), crypto_error::authenticationFailure);
    EXPECT_EQ(head, Bytes(4, 0));
    EXPECT_EQ(rest, Bytes(96, 0));
  }
  // The failed open left the counter at 0.
  EXPECT_EQ(opener.context().sequenceNumber(), 0u);
  {
    Bytes dropped(50, 0xEE);
    auto opening = opener.context().beginOpen(first, aad);
    opening.next(dropped);
    // Before finish, the written plaintext sits in the buffer.
    EXPECT_NE(dropped, Bytes(50, 0));
    // Dropped before finish: what it wrote is not authenticated.
    { auto gone = std::move(opening); }
    // Destroying the opening it was moved into, without a finish, zeroed what it wrote.
    EXPECT_EQ(dropped, Bytes(50, 0));
  }
  // Dropping the opening did not advance the counter, so first still opens.
  EXPECT_EQ(opener.context().sequenceNumber(), 0u);
  EXPECT_EQ(opener.open(first, aad), plaintext);
}

TEST_F(HpkeFailureTest, EveryModeRoundTripsWithFreshEphemeralKeys) {
  // A 32-byte psk and an id, used only in the two psk modes.
  const Bytes psk(32, 0x11), pskId = hex("70736b2d6964");
  for (Mode mode : {Mode::base, Mode::psk, Mode::auth, Mode::authPsk}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto makeSender = [&] {
      switch (mode) {
        case Mode::base: return Sender::base(x25519Sha256AesGcm256, service.publicKey(), info);
        case Mode::psk: return Sender::psk(x25519Sha256AesGcm256, service.publicKey(), info, psk, pskId);
        case Mode::auth: return Sender::auth(x25519Sha256AesGcm256, service.publicKey(), info, device);
        case Mode::authPsk:
          return Sender::authPsk(x25519Sha256AesGcm256, service.publicKey(), info, device, psk, pskId);
      }
      throw std::logic_error("mode");
    };
    // Two senders of the same mode must get different encapsulated keys, so each set-up draws a
    // fresh ephemeral key.
    Sender a = makeSender(), b = makeSender();
    EXPECT_EQ(a.encapsulatedKey().size(), 32u);
    EXPECT_NE(a.encapsulatedKey(), b.encapsulatedKey());
    Bytes ct = a.seal(plaintext, aad);
    // The recipient factory matches the mode; the default branch serves authPsk.
    Recipient recipient = [&] {
      const Bytes& enc = a.encapsulatedKey();
      switch (mode) {
        case Mode::base: return Recipient::base(x25519Sha256AesGcm256, service, info, enc);
        case Mode::psk: return Recipient::psk(x25519Sha256AesGcm256, service, info, enc, psk, pskId);
        case Mode::auth: return Recipient::auth(x25519Sha256AesGcm256, service, info, enc, device.publicKey());
        default:
          return Recipient::authPsk(x25519Sha256AesGcm256, service, info, enc, device.publicKey(), psk, pskId);
      }
    }();
    EXPECT_EQ(recipient.open(ct, aad), plaintext);
  }
}

TEST_F(HpkeFailureTest, MisfittingSetUpIsRefusedBeforeKeyWork) {
  const Bytes psk(32, 0x11), pskId = hex("6964");
  struct Case {
    const char* name;
    Mode mode;
    const X25519PrivateKey* senderKey;
    Bytes psk, pskId;
  };
  // Each case breaks one rule of the modes: psk and id must come together, only the psk modes take
  // them, and only the auth modes take a sender key.
  const Case cases[] = {
      {"psk without identifier", Mode::psk, nullptr, psk, {}},
      {"identifier without psk", Mode::psk, nullptr, {}, pskId},
      {"psk in base mode", Mode::base, nullptr, psk, pskId},
      {"psk in auth mode", Mode::auth, &device, psk, pskId},
      {"no psk in authPsk mode", Mode::authPsk, &device, {}, {}},
      {"auth mode without sender key", Mode::auth, nullptr, {}, {}},
      {"sender key in base mode", Mode::base, &device, {}, {}},
  };
  // Every case must fail with invalidHpkeParameters.
  for (const Case& c : cases) {
    EXPECT_EQ(errorCodeOf([&] {
                detail::senderWithEphemeralKey(c.mode, x25519Sha256AesGcm256, service.publicKey(), info,
                                               device, c.senderKey, c.psk, c.pskId);
              }),
              crypto_error::invalidHpkeParameters)
        << c.name;
  }
  // An AEAD id the code does not support is refused when the sender is set up.
  const Suite unsupported{Kem::x25519HkdfSha256, Kdf::hkdfSha256, static_cast<Aead>(0x0099)};
  EXPECT_EQ(errorCodeOf([&] { Sender::base(unsupported, service.publicKey(), info); }),
            crypto_error::invalidHpkeParameters);
  // A 31-byte encapsulated key is refused by size.
  EXPECT_EQ(errorCodeOf([&] { Recipient::base(x25519Sha256AesGcm256, service, info, Bytes(31, 1)); }),
            crypto_error::incorrectParameterSize);
  Sender sender = Sender::base(x25519Sha256AesGcm256, service.publicKey(), info);
  // Exports stop at 8160 bytes, the same limit as hkdfExpand.
  EXPECT_EQ(errorCodeOf([&] { sender.exportSecret({}, 8161); }), crypto_error::incorrectParameterSize);
  EXPECT_EQ(sender.exportSecret({}, 8160).size(), 8160u);
  Recipient recipient = Recipient::base(x25519Sha256AesGcm256, service, info, sender.encapsulatedKey());
  // A 15-byte ciphertext, too short for a tag, gives authenticationFailure here, unlike the
  // incorrectParameterSize of the one-shot AEAD open.
  EXPECT_EQ(errorCodeOf([&] { recipient.open(Bytes(15, 0), aad); }), crypto_error::authenticationFailure);
}

}  // namespace
}  // namespace tamrel::crypto::hpke
