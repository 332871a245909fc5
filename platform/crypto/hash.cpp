/*
 * Implements SHA-256, HMAC-SHA256, HKDF-SHA256 and secure random bytes on top of the library's
 * SHA-256 digest. Hmac builds its inner and outer states once from the key. HKDF-Expand keys one
 * Hmac and copies it for each output block, so the key block is hashed only once. The public
 * functions size their outputs and check HKDF lengths. The detail::hkdf*Parts functions take their
 * input as pieces fed in order, which gives the same result as hashing the pieces joined, without
 * building the joined buffer.
 */
#include "platform/crypto/hash.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/rand.h>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/openssl_support.hpp"

namespace tamrel::crypto {
namespace {

using detail::throwLibraryFailure;

// HMAC-SHA256 (RFC 2104) over two SHA-256 states of the digest fetched once: the inner one has
// absorbed key ^ ipad, the outer one key ^ opad. For the short messages of HKDF this costs about a
// quarter of the library's MAC object, which looks up and copies far more per code.
class Hmac {
 public:
  static constexpr std::size_t blockSize = 64;

  explicit Hmac(ByteView key) : inner_(newContext()), outer_(newContext()) {
    detail::WipedArray<blockSize> block;
    // A key longer than 64 bytes is replaced by its 32-byte SHA-256 digest; a shorter key is
    // copied to the start of the block.
    if (key.size() > blockSize) {
      unsigned int written = 0;
      if (EVP_Digest(key.data(), key.size(), block.bytes, &written, detail::sha256Md(), nullptr) != 1)
        throwLibraryFailure("HMAC");
    } else if (!key.empty()) {
      std::copy(key.begin(), key.end(), block.bytes);
    }
    // Each key byte is XORed with 0x36, which gives key ^ ipad for the inner state.
    for (std::uint8_t& b : block.bytes) b ^= 0x36;
    start(inner_.get(), block.view());
    // XORing with 0x36 ^ 0x5c undoes ipad and applies opad in a single pass over the same block.
    for (std::uint8_t& b : block.bytes) b ^= 0x36 ^ 0x5c;
    start(outer_.get(), block.view());
  }

  // Copying both digest states clones an already keyed MAC, so each HKDF block skips absorbing the
  // 64-byte key block again.
  Hmac(const Hmac& other) : inner_(newContext()), outer_(newContext()) {
    if (EVP_MD_CTX_copy_ex(inner_.get(), other.inner_.get()) != 1 ||
        EVP_MD_CTX_copy_ex(outer_.get(), other.outer_.get()) != 1)
      throwLibraryFailure("HMAC");
  }
  Hmac& operator=(const Hmac&) = delete;

  // Empty pieces are skipped, so they change nothing.
  void update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(inner_.get(), data.data(), data.size()) != 1)
      throwLibraryFailure("HMAC");
  }

  // The code of everything given so far; the object is spent afterwards.
  void finish(std::uint8_t* out) {
    detail::WipedArray<sha256Size> innerDigest;
    unsigned int written = 0;
    // The code is SHA256(K^opad || SHA256(K^ipad || message)). Both contexts are finalised, which
    // is why the object cannot be used again.
    if (EVP_DigestFinal_ex(inner_.get(), innerDigest.bytes, &written) != 1 ||
        EVP_DigestUpdate(outer_.get(), innerDigest.bytes, sha256Size) != 1 ||
        EVP_DigestFinal_ex(outer_.get(), out, &written) != 1)
      throwLibraryFailure("HMAC");
  }

 private:
  static detail::MdCtxPtr newContext() {
    detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throwLibraryFailure("HMAC");
    return ctx;
  }
  static void start(EVP_MD_CTX* ctx, ByteView block) {
    if (EVP_DigestInit_ex2(ctx, detail::sha256Md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, block.data(), block.size()) != 1)
      throwLibraryFailure("HMAC");
  }

  // The library wipes a digest's state when its context is freed.
  detail::MdCtxPtr inner_, outer_;
};

// HKDF-SHA256 output is at most 255 blocks of 32 bytes.
void checkHkdfLength(std::size_t length) {
  // 255 blocks times 32 bytes is 8160 bytes, the most HKDF can produce because its block counter
  // is one byte.
  if (length > 255 * sha256Size)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "HKDF-SHA256 can derive at most 8160 bytes, not " +
                                 std::to_string(length) + ".");
}

}  // namespace

void detail::hkdfExtractParts(ByteView salt, std::initializer_list<ByteView> ikm,
                              std::span<std::uint8_t, 32> prk) {
  // PRK = HMAC-Hash(salt, IKM)
  Hmac mac(salt);
  // Feeding the pieces in order gives the same PRK as HMAC over their concatenation.
  for (ByteView part : ikm) mac.update(part);
  mac.finish(prk.data());
}

void detail::hkdfExpandParts(ByteView prk, std::initializer_list<ByteView> info,
                             std::span<std::uint8_t> out) {
  // An empty output returns before any key work.
  if (out.empty()) return;
  const Hmac keyed(prk);
  // T(0) = empty; T(i) = HMAC-Hash(PRK, T(i-1) | info | i); OKM = first L bytes of T(1) | T(2) | ...
  detail::WipedArray<sha256Size> block;
  std::size_t done = 0;
  // `i` is a single byte. Public callers cap the length at 8160, which is at most 255 blocks, so
  // the counter does not wrap. For example, 40 bytes gives T(1) whole and the first 8 bytes of
  // T(2).
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    Hmac mac(keyed);
    // T(0) is empty, so the previous block is fed in only from the second block on.
    if (i > 1) mac.update(block.view());
    for (ByteView part : info) mac.update(part);
    // The block counter byte comes after all the info pieces, as T(i) requires.
    mac.update(ByteView(&i, 1));
    mac.finish(block.bytes);
    std::size_t take = std::min(sha256Size, out.size() - done);
    std::copy(block.bytes, block.bytes + take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

Bytes sha256(ByteView data) {
  Bytes digest(sha256Size);
  unsigned int written = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &written, detail::sha256Md(), nullptr) != 1)
    throwLibraryFailure("SHA-256");
  return digest;
}

struct Sha256::State {
  detail::MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx.get(), detail::sha256Md(), nullptr) != 1)
    throwLibraryFailure("SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
    throwLibraryFailure("SHA-256");
}

Bytes Sha256::finish() {
  Bytes digest(sha256Size);
  unsigned int written = 0;
  // A digest that comes back with any length other than 32 is treated as a library failure.
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &written) != 1 || written != sha256Size)
    throwLibraryFailure("SHA-256");
  return digest;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Hmac mac(key);
  mac.update(data);
  Bytes code(sha256Size);
  mac.finish(code.data());
  return code;
}

SecureBytes hkdfExtract(ByteView salt, ByteView ikm) {
  SecureBytes prk(sha256Size);
  // The span has a static extent of 32, which matches the SHA-256 output hkdfExtractParts writes.
  detail::hkdfExtractParts(salt, {ikm}, std::span<std::uint8_t, sha256Size>(prk.data(), sha256Size));
  return prk;
}

SecureBytes hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
  checkHkdfLength(length);
  SecureBytes okm(length);
  detail::hkdfExpandParts(prk, {info}, okm);
  return okm;
}

SecureBytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // The length is checked before extraction, so an out-of-range length fails before any hashing is
  // done.
  checkHkdfLength(length);
  SecureBytes prk = hkdfExtract(salt, ikm);
  return hkdfExpand(prk, info, length);
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int count, so a larger request is filled in INT_MAX-byte pieces. A count
    // of 0 returns an empty buffer without calling it.
    int piece = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(out.data() + done, piece) != 1) throwLibraryFailure("random generation");
    done += static_cast<std::size_t>(piece);
  }
  return out;
}

}  // namespace tamrel::crypto
