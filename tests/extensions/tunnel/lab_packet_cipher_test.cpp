/*
 * Tests the lab link's packet cipher: a pair of keys derived from a 32-byte secret and a link id,
 * used with ChaCha20-Poly1305 to seal phone-to-server messages as an 8-byte big-endian counter
 * followed by ciphertext and a 16-byte tag, and to open server-to-phone messages only when they
 * carry the next counter. Results are compared with a golden JSON file of independently computed
 * keys and messages, and with messages built by serverMessage, which rebuilds the server's framing
 * here. Further cases cover size limits, which refusals and failures use up a counter, and a
 * process-wide record of the secret and id pairs that have been keyed.
 */
#include "extensions/tunnel/lab_packet_cipher.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "extensions/tunnel/lab_link_labels.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  // Reads two digits at a time; the `i + 1 < size` bound skips an odd trailing digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes fromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// 32 random lower-case hexadecimal digits.
std::string randomID() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  // Each random byte becomes two digits, high nibble first, so 16 bytes give the 32 lower-case
  // digits of an id.
  for (std::uint8_t b : crypto::randomBytes(16)) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

// Copies the key into a plain vector, so it compares directly with fromHex output.
Bytes keyBytes(const crypto::SecureBytes& b) { return Bytes(b.begin(), b.end()); }

// Keys and messages computed by make_lab_golden.py with Python's cryptography package.
boost::json::object golden() {
  const char* root = std::getenv("TAMREL_SOURCE_DIR");
  // Without TAMREL_SOURCE_DIR the path is resolved from the current directory.
  const std::string path = std::string(root ? root : ".") + "/tests/extensions/tunnel/lab_golden.json";
  std::ifstream file(path);
  // Failing here puts the path into the test failure, instead of parsing empty text.
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

Bytes field(const boost::json::value& v, std::string_view key) {
  // at() throws when the key is absent, so a malformed golden entry fails the test.
  return fromHex(v.as_object().at(key).as_string());
}

const Bytes secret = fromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
constexpr std::string_view linkID = "0123456789abcdef0123456789abcdef";

// A server-to-phone message as the lab server seals it.
Bytes serverMessage(const LabPacketCipher& phone, std::uint64_t counter, const Bytes& plaintext) {
  Bytes message(8);
  // The counter goes big-endian into the first 8 bytes: counter 1 gives seven zero bytes and then
  // 1.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  // The 12-byte nonce is four zero bytes followed by the same 8 counter bytes.
  Bytes nonce(4, 0);
  nonce.insert(nonce.end(), message.begin(), message.end());
  // The additional data is the link id's bytes followed by the server-direction suffix, so it is
  // tied to both the link and the direction.
  Bytes aad = phone.identity;
  aad.insert(aad.end(), lab_link_labels::serverDataSuffix.begin(), lab_link_labels::serverDataSuffix.end());
  // Seals with `incoming`, the key the phone opens with, exactly as the server would.
  const Bytes sealed = crypto::chachaPolySeal(phone.incoming, nonce, plaintext, aad);
  message.insert(message.end(), sealed.begin(), sealed.end());
  return message;
}

template <class F>
long urlErrorCode(F&& f) {
  // Returns the code of a URL-domain Error; if nothing is thrown it records a failure and returns
  // 0, so the caller's comparison fails as well.
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), url_error::domain);
    return e.code();
  }
  ADD_FAILURE() << "no error thrown";
  return 0;
}

template <class F>
bool failsAuthentication(F&& f) {
  // True only for a crypto authentication failure; no throw, or any other Error, gives false.
  try {
    f();
  } catch (const Error& e) {
    return crypto_error::is(e, crypto_error::authenticationFailure);
  }
  return false;
}

TEST(LabPacketCipherTest, MatchesIndependentlyComputedGoldenMessages) {
  const boost::json::object g = golden();
  LabPacketCipher cipher(fromHex(g.at("secret").as_string()), std::string(g.at("id").as_string()));
  // Both derived keys must match the independent computation byte for byte.
  EXPECT_EQ(keyBytes(cipher.outgoing), fromHex(g.at("outgoingKey").as_string()));
  EXPECT_EQ(keyBytes(cipher.incoming), fromHex(g.at("incomingKey").as_string()));

  // Phone messages: "H" (25 bytes), a packet, and a 2,049-byte plaintext (2,073 bytes).
  std::uint64_t counter = 0;
  for (const auto& m : g.at("phoneMessages").as_array()) {
    // The trace number is also the expected counter: the first seal uses 1, so sent equals the
    // number of messages sealed so far.
    SCOPED_TRACE(++counter);
    const Bytes sealed = cipher.seal(field(m, "plaintext"));
    EXPECT_EQ(sealed, field(m, "sealed"));
    // The 24 bytes of overhead are the 8-byte counter plus the 16-byte tag.
    EXPECT_EQ(sealed.size(), field(m, "plaintext").size() + 24);
    EXPECT_EQ(cipher.sent, counter);
  }
  counter = 0;
  for (const auto& m : g.at("serverMessages").as_array()) {
    SCOPED_TRACE(++counter);
    EXPECT_EQ(cipher.open(field(m, "sealed")), field(m, "plaintext"));
    // received tracks the last counter accepted, 1, 2, 3 in golden order.
    EXPECT_EQ(cipher.received, counter);
  }
}

// The forms that reuse the message's storage give the same bytes and keep the same counter
// rules as seal and open.
TEST(LabPacketCipherTest, InPlaceFormsMatchTheGoldenMessagesAndCounterRules) {
  const boost::json::object g = golden();
  LabPacketCipher cipher(fromHex(g.at("secret").as_string()), std::string(g.at("id").as_string()));
  std::uint64_t counter = 0;
  for (const auto& m : g.at("phoneMessages").as_array()) {
    SCOPED_TRACE(++counter);
    Bytes buffer = field(m, "plaintext");
    // With sealingRoom reserved, sealing grows the vector without reallocating, and the pointer
    // check below holds.
    buffer.reserve(buffer.size() + LabPacketCipher::sealingRoom);
    const auto* storage = buffer.data();
    cipher.sealInPlace(buffer);
    EXPECT_EQ(buffer, field(m, "sealed"));
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(cipher.sent, counter);
  }
  // An empty plaintext and a 2,050-byte plaintext are refused, leaving both the buffer and the
  // counter untouched.
  for (const Bytes& refused : {Bytes{}, Bytes(2050, 0x50)}) {
    Bytes buffer = refused;
    EXPECT_EQ(urlErrorCode([&] { cipher.sealInPlace(buffer); }), -1103);
    EXPECT_EQ(buffer, refused);
    EXPECT_EQ(cipher.sent, counter);
  }

  const auto& server = g.at("serverMessages").as_array();
  // The out-of-sequence case needs a second message to exist.
  ASSERT_GE(server.size(), 2u);
  // Out of sequence, bent and too short: refused, `received` and (for the counter and length
  // checks) the buffer unchanged.
  Bytes second = field(server[1], "sealed");
  // server[1] carries counter 2 while received is 0, so it is refused before any decryption.
  EXPECT_EQ(urlErrorCode([&] { cipher.openInPlace(second); }), -1011);
  EXPECT_EQ(second, field(server[1], "sealed"));
  Bytes bent = field(server[0], "sealed");
  bent.back() ^= 1;
  EXPECT_TRUE(failsAuthentication([&] { cipher.openInPlace(bent); }));
  // 24 bytes is a counter and a tag with no plaintext, so the shortest message accepted is 25
  // bytes.
  Bytes shortOne(24, 0);
  EXPECT_EQ(urlErrorCode([&] { cipher.openInPlace(shortOne); }), -1011);
  EXPECT_EQ(shortOne.size(), 24u);
  // None of the three refusals advanced received, so the golden sequence still opens from counter
  // 1.
  EXPECT_EQ(cipher.received, 0u);

  counter = 0;
  for (const auto& m : server) {
    SCOPED_TRACE(++counter);
    Bytes buffer = field(m, "sealed");
    cipher.openInPlace(buffer);
    EXPECT_EQ(buffer, field(m, "plaintext"));
    EXPECT_EQ(cipher.received, counter);
  }
  Bytes again = field(server[0], "sealed");
  // Once the sequence has been opened, replaying its first message is refused.
  EXPECT_EQ(urlErrorCode([&] { cipher.openInPlace(again); }), -1011);
}

TEST(LabPacketCipherTest, SealCountsFromOneAndRefusedSizesUseNoCounter) {
  LabPacketCipher cipher(secret, linkID);
  const Bytes first = cipher.seal(fromText("H"));
  const Bytes second = cipher.seal(Bytes(2049, 0x50));
  // The first seal carries counter 1; counter 0 is not used by seal.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), fromHex("0000000000000001"));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), fromHex("0000000000000002"));
  EXPECT_EQ(first.size(), 25u);
  // 2,049 + 24 = 2,073, the largest sealed message.
  EXPECT_EQ(second.size(), 2073u);

  for (const Bytes& refused : {Bytes{}, Bytes(2050, 0x50)}) {
    SCOPED_TRACE(refused.size());
    EXPECT_EQ(urlErrorCode([&] { cipher.seal(refused); }), -1103);
    // Size refusals consume no counter, which is why the third seal carries 3.
    EXPECT_EQ(cipher.sent, 2u);
  }
  const Bytes third = cipher.seal(fromText("H"));
  EXPECT_EQ(Bytes(third.begin(), third.begin() + 8), fromHex("0000000000000003"));

  // A seal that fails inside the AEAD still uses up its counter: no counter is ever sealed twice.
  crypto::SecureBytes key = cipher.outgoing;
  // A 31-byte key makes the AEAD call throw after the counter has been taken: sent goes to 4, so
  // the next seal carries 5 and counter 4 is skipped.
  cipher.outgoing.resize(31);
  EXPECT_THROW(cipher.seal(fromText("H")), Error);
  EXPECT_EQ(cipher.sent, 4u);
  cipher.outgoing = key;
  const Bytes fifth = cipher.seal(fromText("H"));
  EXPECT_EQ(Bytes(fifth.begin(), fifth.begin() + 8), fromHex("0000000000000005"));

  // At the maximum no next counter exists; seal refuses and sent stays at the maximum instead of
  // wrapping.
  cipher.sent = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(urlErrorCode([&] { cipher.seal(fromText("H")); }), -1103);
  EXPECT_EQ(cipher.sent, std::numeric_limits<std::uint64_t>::max());
}

TEST(LabPacketCipherTest, OpenAcceptsEachCounterOnceAndStrictlyInSequence) {
  LabPacketCipher cipher(secret, linkID);
  // All three are sealed up front, so they can be offered out of order and replayed.
  const Bytes one = serverMessage(cipher, 1, fromText("H"));
  const Bytes two = serverMessage(cipher, 2, fromText("P.."));
  const Bytes three = serverMessage(cipher, 3, fromText("X"));

  EXPECT_EQ(urlErrorCode([&] { cipher.open(two); }), -1011);  // gap
  EXPECT_EQ(cipher.received, 0u);
  EXPECT_EQ(cipher.open(one), fromText("H"));
  EXPECT_EQ(cipher.received, 1u);
  EXPECT_EQ(urlErrorCode([&] { cipher.open(one); }), -1011);  // replay
  EXPECT_EQ(urlErrorCode([&] { cipher.open(three); }), -1011);  // ahead of two
  EXPECT_EQ(cipher.received, 1u);
  EXPECT_EQ(cipher.open(two), fromText("P.."));
  EXPECT_EQ(urlErrorCode([&] { cipher.open(one); }), -1011);  // reordered behind two
  EXPECT_EQ(cipher.open(three), fromText("X"));
  EXPECT_EQ(cipher.received, 3u);

  // With received at its maximum, no counter can follow it, so any message is refused.
  cipher.received = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(urlErrorCode([&] { cipher.open(three); }), -1011);
}

TEST(LabPacketCipherTest, RefusedLengthsConsumeNoCounter) {
  LabPacketCipher cipher(secret, linkID);
  // A 2,049-byte plaintext gives 2,073 bytes, the longest message open accepts.
  const Bytes one = serverMessage(cipher, 1, Bytes(2049, 7));
  ASSERT_EQ(one.size(), 2073u);
  // 24 bytes is one byte too short and 2,074 is one byte too long; both are refused on length
  // alone, before any counter is taken.
  for (const Bytes& refused : {Bytes(one.begin(), one.begin() + 24), [&] {
                                 Bytes longer = one;
                                 longer.push_back(0);
                                 return longer;
                               }()}) {
    SCOPED_TRACE(refused.size());
    EXPECT_EQ(urlErrorCode([&] { cipher.open(refused); }), -1011);
    EXPECT_EQ(cipher.received, 0u);
  }
  EXPECT_EQ(cipher.open(one), Bytes(2049, 7));
}

TEST(LabPacketCipherTest, FlippedBitFailsAuthenticationAndChangesNothing) {
  LabPacketCipher cipher(secret, linkID);
  const Bytes message = serverMessage(cipher, 1, fromText("P-packet"));
  // First and last ciphertext byte, first and last tag byte.
  for (std::size_t at : {std::size_t{8}, message.size() - 17, message.size() - 16, message.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bent = message;
    bent[at] ^= 0x01;
    EXPECT_TRUE(failsAuthentication([&] { cipher.open(bent); }));
    // A failed authentication leaves received at 0, so the intact message still opens as counter 1
    // below.
    EXPECT_EQ(cipher.received, 0u);
  }
  // A bent counter no longer follows `received`.
  Bytes bentCounter = message;
  // Byte 7 is the counter's lowest byte; flipping 0x02 turns 1 into 3, which fails the sequence
  // check (-1011) before authentication is tried.
  bentCounter[7] ^= 0x02;
  EXPECT_EQ(urlErrorCode([&] { cipher.open(bentCounter); }), -1011);
  EXPECT_EQ(cipher.open(message), fromText("P-packet"));
}

TEST(LabPacketCipherTest, OwnMessageDoesNotOpenAsTheServers) {
  LabPacketCipher cipher(secret, linkID);
  const Bytes own = cipher.seal(fromText("H"));
  // Counter 1 is the next one expected, so the refusal comes from authentication, not from the
  // sequence check.
  EXPECT_TRUE(failsAuthentication([&] { cipher.open(own); }));
  EXPECT_EQ(cipher.received, 0u);
}

TEST(LabPacketCipherTest, KeysDependOnSecretAndIdAndKeyedPairsAreRemembered) {
  // The record of keyed pairs lives as long as the process: fresh random secrets and ids keep
  // this case true when it runs again (--gtest_repeat).
  const Bytes otherSecret = crypto::randomBytes(32);
  const std::string freshID = randomID();
  // A fresh random pair has not been keyed yet in this process.
  EXPECT_FALSE(LabPacketCipher::wasKeyed(otherSecret, freshID));

  LabPacketCipher a(otherSecret, freshID);
  // Building a second cipher from the same pair succeeds and derives the same keys; refusing a
  // reused pair happens in the transport, not in this constructor.
  LabPacketCipher b(otherSecret, freshID);
  EXPECT_EQ(a.outgoing, b.outgoing);
  EXPECT_EQ(a.incoming, b.incoming);
  // The two directions get different keys.
  EXPECT_NE(a.outgoing, a.incoming);
  // identity is the id's text as bytes, the prefix serverMessage puts into the additional data.
  EXPECT_EQ(a.identity, fromText(freshID));
  EXPECT_TRUE(LabPacketCipher::wasKeyed(otherSecret, freshID));

  std::string otherID = freshID;
  // Changing only the last digit gives a pair that is not yet keyed and derives different keys in
  // both directions.
  otherID.back() = otherID.back() == '0' ? '1' : '0';
  EXPECT_FALSE(LabPacketCipher::wasKeyed(otherSecret, otherID));
  LabPacketCipher c(otherSecret, otherID);
  EXPECT_NE(c.outgoing, a.outgoing);
  EXPECT_NE(c.incoming, a.incoming);
  EXPECT_FALSE(LabPacketCipher::wasKeyed(secret, "00000000000000000000000000000000"));

  // Secrets must be exactly 32 bytes; one byte less or more throws std::invalid_argument.
  EXPECT_THROW(LabPacketCipher(Bytes(31, 1), freshID), std::invalid_argument);
  EXPECT_THROW(LabPacketCipher(Bytes(33, 1), freshID), std::invalid_argument);
}

}  // namespace
}  // namespace tamrel
