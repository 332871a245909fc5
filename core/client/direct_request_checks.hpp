#pragma once
// Checks the direct transport makes on a request before anything is sent. Internal to the
// transport's files.

#include <chrono>
#include <cmath>
#include <string_view>

#include "platform/errors/error.hpp"

namespace tamrel::direct {

// True when `text` holds no byte that could end or split a request line or a header: control
// characters (CR, LF, NUL among them), space, DEL, and bytes outside ASCII, which no path may
// carry unencoded.
inline bool isRequestLineSafe(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// A path the service host accepts: under "/v1/" or `prefix`, without "#", "\" or "..", and safe
// on the request line. Otherwise the URL error badURL (empty user info); nothing is sent.
inline void checkServicePath(std::string_view path, std::string_view prefix) {
  bool underService = path.starts_with("/v1/") || path.starts_with(prefix);
  if (!underService || path.find('#') != path.npos || path.find('\\') != path.npos ||
      path.find("..") != path.npos || !isRequestLineSafe(path)) {
    throw url_error::make(url_error::badURL);
  }
}

// A time-out in seconds as a request's time-out interval, to the millisecond, at least 1 ms.
inline std::chrono::milliseconds timeoutInterval(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (!(ms >= 1.0)) ms = 1.0;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace tamrel::direct
