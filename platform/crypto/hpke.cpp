#include "platform/crypto/hpke.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/openssl_support.hpp"

namespace tamrel::crypto::hpke {

// Nk, Nn and the cipher of each AEAD (RFC 9180, table 5).
struct AeadParameters {
  Aead id;
  std::size_t keySize;  // Nk
  const EVP_CIPHER* (*cipher)();
};

namespace {

using crypto::detail::WipedArray;

constexpr AeadParameters aeads[] = {
    {Aead::aes128Gcm, 16, crypto::detail::aes128GcmCipher},
    {Aead::aes256Gcm, 32, crypto::detail::aes256GcmCipher},
    {Aead::chaCha20Poly1305, 32, crypto::detail::chachaPolyCipher},
};

// DHKEM(X25519, HKDF-SHA256) (table 2) and HKDF-SHA256 (table 3).
constexpr std::size_t Nsecret = 32;  // KEM shared secret
constexpr std::size_t Nenc = 32;     // encapsulated key
constexpr std::size_t Npk = 32;      // serialised public key
constexpr std::size_t Nh = 32;       // KDF output
constexpr std::size_t Nn = 12;       // AEAD nonce, the same for every AEAD here
constexpr std::size_t Nt = 16;       // AEAD tag

using Label = std::string_view;

ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const AeadParameters& aeadOf(const Suite& suite) {
  if (suite.kem == Kem::x25519HkdfSha256 && suite.kdf == Kdf::hkdfSha256) {
    for (const AeadParameters& aead : aeads)
      if (aead.id == suite.aead) return aead;
  }
  throw crypto_error::make(crypto_error::invalidHpkeParameters, "The HPKE cipher suite is not supported.");
}

// suite_id = "KEM" || I2OSP(kem_id, 2), used inside the KEM.
constexpr std::array<std::uint8_t, 5> kemSuiteId{'K', 'E', 'M', 0x00, 0x20};

// suite_id = "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2).
std::array<std::uint8_t, 10> hpkeSuiteId(const Suite& suite) {
  auto kem = static_cast<std::uint16_t>(suite.kem);
  auto kdf = static_cast<std::uint16_t>(suite.kdf);
  auto aead = static_cast<std::uint16_t>(suite.aead);
  return {'H',
          'P',
          'K',
          'E',
          static_cast<std::uint8_t>(kem >> 8),
          static_cast<std::uint8_t>(kem),
          static_cast<std::uint8_t>(kdf >> 8),
          static_cast<std::uint8_t>(kdf),
          static_cast<std::uint8_t>(aead >> 8),
          static_cast<std::uint8_t>(aead)};
}

constexpr std::string_view versionLabel = "HPKE-v1";

// LabeledExtract(salt, label, ikm):
//   labeled_ikm = "HPKE-v1" || suite_id || label || ikm
//   return Extract(salt, labeled_ikm)
void labeledExtract(ByteView suiteId, ByteView salt, Label label, std::initializer_list<ByteView> ikm,
                    std::span<std::uint8_t, Nh> out) {
  // The IKM is given in at most two pieces (the two DH results of the auth modes).
  ByteView first = ikm.size() > 0 ? *ikm.begin() : ByteView{};
  ByteView second = ikm.size() > 1 ? *(ikm.begin() + 1) : ByteView{};
  crypto::detail::hkdfExtractParts(salt, {bytesOf(versionLabel), suiteId, bytesOf(label), first, second}, out);
}

// LabeledExpand(prk, label, info, L):
//   labeled_info = I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info
//   return Expand(prk, labeled_info, L)
// `info` is given in up to three pieces (the parts of kem_context); L is out.size().
void labeledExpand(ByteView suiteId, ByteView prk, Label label, std::initializer_list<ByteView> info,
                   std::span<std::uint8_t> out) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size())};
  ByteView parts[3];
  std::copy(info.begin(), info.end(), parts);
  crypto::detail::hkdfExpandParts(prk, {ByteView(length, 2), bytesOf(versionLabel), suiteId, bytesOf(label),
                                parts[0], parts[1], parts[2]},
                          out);
}

// ExtractAndExpand(dh, kem_context):
//   eae_prk = LabeledExtract("", "eae_prk", dh)
//   shared_secret = LabeledExpand(eae_prk, "shared_secret", kem_context, Nsecret)
SecureBytes extractAndExpand(std::initializer_list<ByteView> dh, std::initializer_list<ByteView> kemContext) {
  WipedArray<Nh> eaePrk;
  labeledExtract(kemSuiteId, {}, "eae_prk", dh, eaePrk.span());
  SecureBytes sharedSecret(Nsecret);
  labeledExpand(kemSuiteId, eaePrk.view(), "shared_secret", kemContext, sharedSecret);
  return sharedSecret;
}

// Exporter and AEAD outputs are bounded by the two-byte length of LabeledExpand and by HKDF.
void checkExportLength(std::size_t length) {
  if (length > 255 * Nh)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "An HPKE export is at most 8160 bytes, not " + std::to_string(length) + ".");
}

void checkEncapsulatedKey(ByteView enc) {
  if (enc.size() != Nenc)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "An HPKE encapsulated key must be 32 bytes, not " +
                                 std::to_string(enc.size()) + ".");
}

bool isAuthMode(Mode mode) { return mode == Mode::auth || mode == Mode::authPsk; }
bool isPskMode(Mode mode) { return mode == Mode::psk || mode == Mode::authPsk; }

// VerifyPSKInputs(mode, psk, psk_id): a pre-shared key and its identifier come together, and
// exactly in the psk modes.
void verifyPskInputs(Mode mode, ByteView psk, ByteView pskId) {
  bool gotPsk = !psk.empty();
  bool gotPskId = !pskId.empty();
  if (gotPsk != gotPskId)
    throw crypto_error::make(crypto_error::invalidHpkeParameters,
                             "An HPKE pre-shared key and its identifier must be given together.");
  if (gotPsk && !isPskMode(mode))
    throw crypto_error::make(crypto_error::invalidHpkeParameters,
                             "The HPKE base and auth modes take no pre-shared key.");
  if (!gotPsk && isPskMode(mode))
    throw crypto_error::make(crypto_error::invalidHpkeParameters,
                             "The HPKE psk modes need a pre-shared key and its identifier.");
}

// Everything the set-up of either side checks before any key work.
void checkSetUp(Mode mode, const Suite& suite, bool hasSenderKey, ByteView psk, ByteView pskId) {
  aeadOf(suite);
  verifyPskInputs(mode, psk, pskId);
  if (hasSenderKey != isAuthMode(mode))
    throw crypto_error::make(crypto_error::invalidHpkeParameters,
                             "The HPKE auth modes, and only they, take the sender's key.");
}

}  // namespace

// DHKEM (section 4.1)

detail::Encapsulation detail::encap(const X25519PublicKey& recipientKey,
                                    const X25519PrivateKey& ephemeralKey) {
  // dh = DH(skE, pkR)
  SecureBytes dh = ephemeralKey.sharedSecret(recipientKey);
  // enc = SerializePublicKey(pkE); pkRm = SerializePublicKey(pkR)
  const auto& enc = ephemeralKey.publicKey().rawRepresentation();
  const auto& pkRm = recipientKey.rawRepresentation();
  // kem_context = enc || pkRm; shared_secret = ExtractAndExpand(dh, kem_context)
  return {extractAndExpand({dh}, {enc, pkRm}), Bytes(enc.begin(), enc.end())};
}

detail::Encapsulation detail::authEncap(const X25519PublicKey& recipientKey,
                                        const X25519PrivateKey& senderKey,
                                        const X25519PrivateKey& ephemeralKey) {
  // dh = DH(skE, pkR) || DH(skS, pkR)
  SecureBytes dhE = ephemeralKey.sharedSecret(recipientKey);
  SecureBytes dhS = senderKey.sharedSecret(recipientKey);
  // enc = SerializePublicKey(pkE); pkRm, pkSm likewise
  const auto& enc = ephemeralKey.publicKey().rawRepresentation();
  const auto& pkRm = recipientKey.rawRepresentation();
  const auto& pkSm = senderKey.publicKey().rawRepresentation();
  // kem_context = enc || pkRm || pkSm; shared_secret = ExtractAndExpand(dh, kem_context)
  return {extractAndExpand({dhE, dhS}, {enc, pkRm, pkSm}), Bytes(enc.begin(), enc.end())};
}

SecureBytes detail::decap(ByteView enc, const X25519PrivateKey& recipientKey) {
  checkEncapsulatedKey(enc);
  // pkE = DeserializePublicKey(enc); dh = DH(skR, pkE)
  SecureBytes dh = recipientKey.sharedSecret(X25519PublicKey::fromRaw(enc));
  // pkRm = SerializePublicKey(pk(skR))
  const auto& pkRm = recipientKey.publicKey().rawRepresentation();
  // kem_context = enc || pkRm; shared_secret = ExtractAndExpand(dh, kem_context)
  return extractAndExpand({dh}, {enc, pkRm});
}

SecureBytes detail::authDecap(ByteView enc, const X25519PrivateKey& recipientKey,
                              const X25519PublicKey& senderKey) {
  checkEncapsulatedKey(enc);
  // dh = DH(skR, pkE) || DH(skR, pkS)
  SecureBytes dhE = recipientKey.sharedSecret(X25519PublicKey::fromRaw(enc));
  SecureBytes dhS = recipientKey.sharedSecret(senderKey);
  // kem_context = enc || pkRm || pkSm
  const auto& pkRm = recipientKey.publicKey().rawRepresentation();
  const auto& pkSm = senderKey.rawRepresentation();
  return extractAndExpand({dhE, dhS}, {enc, pkRm, pkSm});
}

// Key schedule (section 5.1)

Context detail::keySchedule(Mode mode, const Suite& suite, ByteView sharedSecret, ByteView info,
                            ByteView psk, ByteView pskId) {
  const AeadParameters& aead = aeadOf(suite);
  verifyPskInputs(mode, psk, pskId);
  const auto suiteId = hpkeSuiteId(suite);

  // psk_id_hash = LabeledExtract("", "psk_id_hash", psk_id)
  // info_hash = LabeledExtract("", "info_hash", info)
  // key_schedule_context = mode || psk_id_hash || info_hash
  std::uint8_t keyScheduleContext[1 + 2 * Nh];
  keyScheduleContext[0] = static_cast<std::uint8_t>(mode);
  labeledExtract(suiteId, {}, "psk_id_hash", {pskId},
                 std::span<std::uint8_t, Nh>(keyScheduleContext + 1, Nh));
  labeledExtract(suiteId, {}, "info_hash", {info},
                 std::span<std::uint8_t, Nh>(keyScheduleContext + 1 + Nh, Nh));
  const ByteView ksc(keyScheduleContext, sizeof keyScheduleContext);

  // secret = LabeledExtract(shared_secret, "secret", psk)
  WipedArray<Nh> secret;
  labeledExtract(suiteId, sharedSecret, "secret", {psk}, secret.span());

  Context context;
  context.aead_ = &aead;
  context.suite_ = suite;
  context.keySize_ = aead.keySize;
  // key = LabeledExpand(secret, "key", key_schedule_context, Nk)
  labeledExpand(suiteId, secret.view(), "key", {ksc}, std::span(context.key_, aead.keySize));
  // base_nonce = LabeledExpand(secret, "base_nonce", key_schedule_context, Nn)
  labeledExpand(suiteId, secret.view(), "base_nonce", {ksc}, std::span(context.baseNonce_, Nn));
  // exporter_secret = LabeledExpand(secret, "exp", key_schedule_context, Nh)
  labeledExpand(suiteId, secret.view(), "exp", {ksc}, std::span(context.exporterSecret_, Nh));
  return context;
}

detail::ContextSecrets detail::secretsOf(const Context& context) {
  return {SecureBytes(context.key_, context.key_ + context.keySize_),
          Bytes(context.baseNonce_, context.baseNonce_ + Nn),
          SecureBytes(context.exporterSecret_, context.exporterSecret_ + Nh)};
}

// Encryption context (section 5.2)

Context::~Context() {
  cleanse(key_, sizeof key_);
  cleanse(baseNonce_, sizeof baseNonce_);
  cleanse(exporterSecret_, sizeof exporterSecret_);
}

namespace {

// ComputeNonce(seq): seq_bytes = I2OSP(seq, Nn); return xor(base_nonce, seq_bytes).
// The sequence number fills the last 8 bytes; the first 4 of seq_bytes are zero.
std::array<std::uint8_t, Nn> computeNonce(const std::uint8_t (&baseNonce)[Nn], std::uint64_t seq) {
  std::array<std::uint8_t, Nn> nonce;
  std::copy(baseNonce, baseNonce + Nn, nonce.begin());
  for (std::size_t i = 0; i < 8; ++i) nonce[Nn - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

// IncrementSeq() refuses at seq = 2^(8*Nn) - 1; a 64-bit counter reaches its own end first.
void checkSequence(std::uint64_t seq) {
  if (seq == std::numeric_limits<std::uint64_t>::max())
    throw crypto_error::make(crypto_error::messageLimitReached,
                             "The HPKE context has used up its sequence numbers.");
}

// A ciphertext shorter than the tag cannot be opened.
void checkOpenable(ByteView ciphertext) {
  if (ciphertext.size() < Nt)
    throw crypto_error::make(crypto_error::authenticationFailure,
                             "The sealed data could not be authenticated: " +
                                 std::to_string(ciphertext.size()) +
                                 " bytes is shorter than the 16-byte tag.");
}

void checkOutputSize(std::span<std::uint8_t> out, std::size_t expected) {
  if (out.size() != expected)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "The HPKE output buffer must be " + std::to_string(expected) +
                                 " bytes, not " + std::to_string(out.size()) + ".");
}

}  // namespace

void Context::sealInto(ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
  checkSequence(sequence_);
  checkOutputSize(out, plaintext.size() + Nt);
  // ct = Seal(key, ComputeNonce(seq), aad, pt); IncrementSeq()
  const auto nonce = computeNonce(baseNonce_, sequence_);
  crypto::detail::aeadSeal(aead_->cipher(), ByteView(key_, keySize_), nonce, plaintext, aad, out);
  ++sequence_;
}

void Context::openInto(ByteView ciphertext, ByteView aad, std::span<std::uint8_t> out) {
  checkSequence(sequence_);
  checkOpenable(ciphertext);
  checkOutputSize(out, ciphertext.size() - Nt);
  // pt = Open(key, ComputeNonce(seq), aad, ct); IncrementSeq() only once it opened
  const auto nonce = computeNonce(baseNonce_, sequence_);
  crypto::detail::aeadOpen(aead_->cipher(), ByteView(key_, keySize_), nonce, ciphertext, aad, out);
  ++sequence_;
}

struct Context::Opening::State {
  Context* context = nullptr;
  crypto::detail::CipherCtxPtr cipher;
  ByteView rest;  // ciphertext not decrypted yet
  std::uint8_t tag[Nt] = {};
  std::vector<std::span<std::uint8_t>> written;
  bool finished = false;

  void wipe() {
    for (std::span<std::uint8_t> place : written) cleanse(place.data(), place.size());
    written.clear();
  }
};

Context::Opening Context::beginOpen(ByteView ciphertext, ByteView aad) {
  checkSequence(sequence_);
  checkOpenable(ciphertext);
  auto state = std::make_unique<Opening::State>();
  state->context = this;
  const auto nonce = computeNonce(baseNonce_, sequence_);
  state->cipher =
      crypto::detail::aeadOpenStart(aead_->cipher(), ByteView(key_, keySize_), nonce, aad);
  state->rest = ciphertext.first(ciphertext.size() - Nt);
  // The tag is kept before anything is written: a place written may be the input itself.
  std::copy(ciphertext.end() - Nt, ciphertext.end(), state->tag);
  return Opening(std::move(state));
}

Context::Opening::Opening(std::unique_ptr<State> state) : state_(std::move(state)) {}
Context::Opening::Opening(Opening&&) noexcept = default;
Context::Opening::~Opening() {
  if (state_ && !state_->finished) state_->wipe();
}

void Context::Opening::next(std::span<std::uint8_t> out) {
  if (out.size() > state_->rest.size())
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "The HPKE open has " + std::to_string(state_->rest.size()) +
                                 " bytes of plaintext left, not " + std::to_string(out.size()) +
                                 ".");
  if (out.empty()) return;
  state_->written.push_back(out);
  crypto::detail::aeadOpenPart(state_->cipher.get(), state_->rest.first(out.size()), out.data());
  state_->rest = state_->rest.subspan(out.size());
}

std::size_t Context::Opening::remaining() const noexcept { return state_->rest.size(); }

void Context::Opening::finish() {
  if (!state_->rest.empty())
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "The HPKE open has " + std::to_string(state_->rest.size()) +
                                 " bytes of plaintext left to write.");
  if (!crypto::detail::aeadOpenEnd(state_->cipher.get(), state_->tag)) {
    state_->wipe();
    throw crypto_error::make(crypto_error::authenticationFailure,
                             "The sealed data could not be authenticated.");
  }
  state_->finished = true;
  ++state_->context->sequence_;
}

Bytes Context::seal(ByteView plaintext, ByteView aad) {
  Bytes ciphertext(plaintext.size() + Nt);
  sealInto(plaintext, aad, ciphertext);
  return ciphertext;
}

Bytes Context::open(ByteView ciphertext, ByteView aad) {
  Bytes plaintext(ciphertext.size() < Nt ? 0 : ciphertext.size() - Nt);
  openInto(ciphertext, aad, plaintext);
  return plaintext;
}

SecureBytes Context::exportSecret(ByteView exporterContext, std::size_t length) const {
  checkExportLength(length);
  // Export(exporter_context, L) = LabeledExpand(exporter_secret, "sec", exporter_context, L)
  SecureBytes out(length);
  const auto suiteId = hpkeSuiteId(suite_);
  labeledExpand(suiteId, ByteView(exporterSecret_, Nh), "sec", {exporterContext}, out);
  return out;
}

// Set-up of the two sides (section 5.1.1 to 5.1.4)

Sender Sender::setUp(Mode mode, const Suite& suite, const X25519PublicKey& recipientKey, ByteView info,
                     const X25519PrivateKey* ephemeralKey, const X25519PrivateKey* senderKey,
                     ByteView psk, ByteView pskId) {
  checkSetUp(mode, suite, senderKey != nullptr, psk, pskId);
  // skE, pkE = GenerateKeyPair(), unless a test gave them
  std::optional<X25519PrivateKey> fresh;
  if (ephemeralKey == nullptr) ephemeralKey = &fresh.emplace(X25519PrivateKey::generate());
  // shared_secret, enc = Encap(pkR) or AuthEncap(pkR, skS)
  detail::Encapsulation kem = senderKey ? detail::authEncap(recipientKey, *senderKey, *ephemeralKey)
                                        : detail::encap(recipientKey, *ephemeralKey);
  // KeySchedule<S>(mode, shared_secret, info, psk, psk_id)
  Context context = detail::keySchedule(mode, suite, kem.sharedSecret, info, psk, pskId);
  return Sender(std::move(kem.enc), std::move(context));
}

Sender Sender::base(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info) {
  return setUp(Mode::base, suite, recipientKey, info, nullptr, nullptr, {}, {});
}

Sender Sender::psk(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info, ByteView psk,
                   ByteView pskId) {
  return setUp(Mode::psk, suite, recipientKey, info, nullptr, nullptr, psk, pskId);
}

Sender Sender::auth(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info,
                    const X25519PrivateKey& senderKey) {
  return setUp(Mode::auth, suite, recipientKey, info, nullptr, &senderKey, {}, {});
}

Sender Sender::authPsk(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info,
                       const X25519PrivateKey& senderKey, ByteView psk, ByteView pskId) {
  return setUp(Mode::authPsk, suite, recipientKey, info, nullptr, &senderKey, psk,
               pskId);
}

Sender detail::senderWithEphemeralKey(Mode mode, const Suite& suite, const X25519PublicKey& recipientKey,
                                      ByteView info, const X25519PrivateKey& ephemeralKey,
                                      const X25519PrivateKey* senderKey, ByteView psk, ByteView pskId) {
  return Sender::setUp(mode, suite, recipientKey, info, &ephemeralKey, senderKey, psk, pskId);
}

Recipient Recipient::setUp(Mode mode, const Suite& suite, const X25519PrivateKey& recipientKey,
                           ByteView info, ByteView encapsulatedKey, const X25519PublicKey* senderKey,
                           ByteView psk, ByteView pskId) {
  checkSetUp(mode, suite, senderKey != nullptr, psk, pskId);
  checkEncapsulatedKey(encapsulatedKey);
  // shared_secret = Decap(enc, skR) or AuthDecap(enc, skR, pkS)
  SecureBytes sharedSecret = senderKey ? detail::authDecap(encapsulatedKey, recipientKey, *senderKey)
                                       : detail::decap(encapsulatedKey, recipientKey);
  // KeySchedule<R>(mode, shared_secret, info, psk, psk_id)
  return Recipient(detail::keySchedule(mode, suite, sharedSecret, info, psk, pskId));
}

Recipient Recipient::base(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                          ByteView encapsulatedKey) {
  return setUp(Mode::base, suite, recipientKey, info, encapsulatedKey, nullptr, {}, {});
}

Recipient Recipient::psk(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                         ByteView encapsulatedKey, ByteView psk, ByteView pskId) {
  return setUp(Mode::psk, suite, recipientKey, info, encapsulatedKey, nullptr, psk, pskId);
}

Recipient Recipient::auth(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                          ByteView encapsulatedKey, const X25519PublicKey& senderKey) {
  return setUp(Mode::auth, suite, recipientKey, info, encapsulatedKey, &senderKey, {}, {});
}

Recipient Recipient::authPsk(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                             ByteView encapsulatedKey, const X25519PublicKey& senderKey, ByteView psk,
                             ByteView pskId) {
  return setUp(Mode::authPsk, suite, recipientKey, info, encapsulatedKey, &senderKey, psk, pskId);
}

}  // namespace tamrel::crypto::hpke
