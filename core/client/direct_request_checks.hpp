#pragma once
// Checks the direct transport makes on a request before anything is sent. Internal to the
// transport's files.

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/encoding/percent_encoding.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/url.hpp"

namespace tamrel::direct {

// True when `text` is UTF-8 without control characters (CR, LF, NUL among them) or DEL: text
// that cannot end or split a request line or a header wherever it is put. Paths arrive
// percent-decoded, so spaces, "%" and other characters of file and project names are text here
// and are encoded where the path goes on the wire.
inline bool isPathTextSafe(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return isValidUTF8(text);
}

// A path the service host accepts: under "/v1/" or `prefix`, without "#", "" or "..", and safe
// as text. Otherwise the URL error badURL (empty user info); nothing is sent.
inline void checkServicePath(std::string_view path, std::string_view prefix) {
  bool underService = path.starts_with("/v1/") || path.starts_with(prefix);
  if (!underService || path.find('#') != path.npos || path.find('\\') != path.npos ||
      path.find("..") != path.npos || !isPathTextSafe(path)) {
    throw url_error::make(url_error::badURL);
  }
}

// The service host's URL of a checked path: the path up to its first "?" is decoded text and is
// percent-encoded (so "%", spaces and non-ASCII letters arrive as they were), the query after it
// is taken as written. badURL when the result does not parse. The last few URLs made are kept
// with their host and path: an RPC's exchanges (posting, polls, acknowledgement) and the requests
// of one route ask for the same URL again, which would otherwise be encoded and parsed anew.
inline URL serviceURL(std::string_view host, std::string_view path) {
  struct Made {
    std::string host;
    std::string path;
    URL url;
  };
  constexpr std::size_t kept = 4;
  thread_local std::array<std::optional<Made>, kept> made;
  thread_local std::size_t next = 0;
  for (const std::optional<Made>& entry : made)
    if (entry && entry->path == path && entry->host == host) return entry->url;

  std::size_t question = path.find('?');
  std::optional<std::string> encoded =
      percentEncode(path.substr(0, question), CharacterSet::urlPathAllowed);
  if (!encoded) throw url_error::make(url_error::badURL);
  std::string text = "https://" + std::string(host) + *encoded;
  if (question != path.npos) text += path.substr(question);
  std::optional<URL> url = URL::parse(text);
  if (!url) throw url_error::make(url_error::badURL);
  made[next] = Made{std::string(host), std::string(path), *url};
  next = (next + 1) % kept;
  return std::move(*url);
}

// A time-out in seconds as a request's time-out interval, to the millisecond, at least 1 ms.
inline std::chrono::milliseconds timeoutInterval(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (!(ms >= 1.0)) ms = 1.0;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace tamrel::direct
