#pragma once
// The error values of the client core: domain "TamrelEncryption", code 1, the message as the
// localized description (also in the user info under NSLocalizedDescriptionKey).

#include <string_view>

#include "platform/errors/error.hpp"

namespace tamrel {

inline constexpr std::string_view encryptionErrorDomain = "TamrelEncryption";
inline constexpr long encryptionErrorCode = 1;

Error encryptionError(std::string_view message);

}  // namespace tamrel
