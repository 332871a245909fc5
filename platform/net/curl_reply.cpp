/*
 * Takes an answer as curl hands it over: a status line resets the kept fields and the length check
 * for the next answer, header fields are trimmed and added, and body pieces are checked against
 * the cap before being appended in memory or written whole to the file.
 */
#include "platform/net/curl_reply.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/errors/error.hpp"

namespace tamrel {

void CurlReply::takeHeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    responseHeaders = HTTPHeaders();
    lengthChecked = false;
    return;
  }
  auto colon = line.find(':');
  // Lines without a colon or with an empty name are dropped, including the blank line that ends
  // the headers.
  if (colon == line.npos || colon == 0) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  responseHeaders.add(name, value);
}

std::size_t CurlReply::takeBody(std::span<const char> piece,
                                const std::function<std::int64_t()>& announcedLength) {
  const std::size_t n = piece.size();
  if (cap) {
    // An announced length over the cap fails before the first byte is kept.
    if (!lengthChecked) {
      lengthChecked = true;
      const std::int64_t length = announcedLength();
      // No Content-Length (negative) or zero passes; announced 5000 with a cap of 4096 fails
      // before any byte is kept.
      if (length > 0 && static_cast<std::uint64_t>(length) > *cap) {
        failure = url_error::dataLengthExceedsMaximum;
        return 0;
      }
    }
    // With 4000 received, a 200-byte piece and a cap of 4096, this fails.
    if (received + n > *cap) {
      failure = url_error::dataLengthExceedsMaximum;
      return 0;
    }
  }
  received += n;
  if (file >= 0) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(file, piece.data() + done, n - done);
      // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot
      // spin.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = url_error::cannotWriteToFile;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  } else {
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(piece.data()),
                reinterpret_cast<const std::uint8_t*>(piece.data()) + n);
  }
  return n;
}

}  // namespace tamrel
