#include "platform/crypto/hash.hpp"

#include <climits>
#include <string>

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/openssl_support.hpp"

namespace tamrel::crypto {
namespace {

using detail::throwLibraryFailure;

// HMAC-SHA256 contexts are copied from one made at first use with the digest already chosen, so
// each code costs no algorithm look-up.
const EVP_MAC_CTX* hmacTemplate() {
  static const EVP_MAC_CTX* ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) throwLibraryFailure("HMAC set-up");
    EVP_MAC_CTX* made = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (made == nullptr || EVP_MAC_CTX_set_params(made, params) != 1)
      throwLibraryFailure("HMAC set-up");
    return made;
  }();
  return ctx;
}

detail::MacCtxPtr copyContext(const EVP_MAC_CTX* ctx) {
  detail::MacCtxPtr copy(EVP_MAC_CTX_dup(ctx));
  if (!copy) throwLibraryFailure("HMAC");
  return copy;
}

// A context keyed with `key`, ready for data.
detail::MacCtxPtr keyedHmac(ByteView key) {
  detail::MacCtxPtr ctx = copyContext(hmacTemplate());
  // HMAC keys of any length are allowed; an empty key is the same as a block of zeros.
  static const std::uint8_t emptyKey[1] = {0};
  if (EVP_MAC_init(ctx.get(), key.empty() ? emptyKey : key.data(), key.size(), nullptr) != 1)
    throwLibraryFailure("HMAC");
  return ctx;
}

void macUpdate(EVP_MAC_CTX* ctx, ByteView data) {
  if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1) throwLibraryFailure("HMAC");
}

void macFinal(EVP_MAC_CTX* ctx, std::uint8_t* out) {
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out, &written, sha256Size) != 1 || written != sha256Size)
    throwLibraryFailure("HMAC");
}

// HKDF-SHA256 output is at most 255 blocks of 32 bytes.
void checkHkdfLength(std::size_t length) {
  if (length > 255 * sha256Size)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "HKDF-SHA256 can derive at most 8160 bytes, not " +
                                 std::to_string(length) + ".");
}

}  // namespace

void detail::hkdfExtractParts(ByteView salt, std::initializer_list<ByteView> ikm,
                              std::span<std::uint8_t, 32> prk) {
  // PRK = HMAC-Hash(salt, IKM)
  detail::MacCtxPtr ctx = keyedHmac(salt);
  for (ByteView part : ikm) macUpdate(ctx.get(), part);
  macFinal(ctx.get(), prk.data());
}

void detail::hkdfExpandParts(ByteView prk, std::initializer_list<ByteView> info,
                             std::span<std::uint8_t> out) {
  if (out.empty()) return;
  detail::MacCtxPtr keyed = keyedHmac(prk);
  // T(0) = empty; T(i) = HMAC-Hash(PRK, T(i-1) | info | i); OKM = first L bytes of T(1) | T(2) | ...
  detail::WipedArray<sha256Size> block;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    detail::MacCtxPtr ctx = copyContext(keyed.get());
    if (i > 1) macUpdate(ctx.get(), block.view());
    for (ByteView part : info) macUpdate(ctx.get(), part);
    macUpdate(ctx.get(), ByteView(&i, 1));
    macFinal(ctx.get(), block.bytes);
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

Bytes hmacSha256(ByteView key, ByteView data) {
  detail::MacCtxPtr ctx = keyedHmac(key);
  macUpdate(ctx.get(), data);
  Bytes code(sha256Size);
  macFinal(ctx.get(), code.data());
  return code;
}

SecureBytes hkdfExtract(ByteView salt, ByteView ikm) {
  SecureBytes prk(sha256Size);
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
  checkHkdfLength(length);
  SecureBytes prk = hkdfExtract(salt, ikm);
  return hkdfExpand(prk, info, length);
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    int piece = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(out.data() + done, piece) != 1) throwLibraryFailure("random generation");
    done += static_cast<std::size_t>(piece);
  }
  return out;
}

}  // namespace tamrel::crypto
