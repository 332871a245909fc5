/*
 * Wipes memory for the secure byte types, skipping null pointers and zero sizes.
 */
#include "platform/crypto/secure_bytes.hpp"

#include <openssl/crypto.h>

namespace tamrel::crypto {

void cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace tamrel::crypto
