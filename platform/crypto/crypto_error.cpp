/*
 * Builds errors in the TamrelCrypto domain.
 */
#include "platform/crypto/crypto_error.hpp"

namespace tamrel::crypto_error {

Error make(long code, std::string message) {
  return Error(std::string(domain), code, std::move(message));
}

}  // namespace tamrel::crypto_error
