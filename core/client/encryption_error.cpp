/*
 * Builds the client core's error: a fixed domain and code, with the message also stored as the
 * user info's localized description.
 */
#include "core/client/encryption_error.hpp"

#include <string>

namespace tamrel {

Error encryptionError(std::string_view message) {
  boost::json::object userInfo;
  userInfo[localizedDescriptionKey] = message;
  return Error(std::string(encryptionErrorDomain), encryptionErrorCode, std::string(message),
               std::move(userInfo));
}

}  // namespace tamrel
