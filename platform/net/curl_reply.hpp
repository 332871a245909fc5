#pragma once
// What a transfer keeps of an answer as curl hands it over, one header line and one body piece
// at a time: the header fields of the latest answer, and the body within the session's
// reply-size cap, in memory or written to a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/net/http_headers.hpp"
#include "platform/net/url_request.hpp"

namespace tamrel {

struct CurlReply {
  HTTPHeaders responseHeaders;
  Bytes body;                      // the body, unless it goes to `file`
  std::optional<std::size_t> cap;  // the session's reply-size cap
  std::size_t received = 0;        // body bytes taken so far
  bool lengthChecked = false;      // the latest answer's announced length was checked
  int file = -1;                   // download target, owned by the transfer
  long failure = 0;                // a URL error decided here or by the transfer

  // One header line, its line end included. A status line ("HTTP/...") begins a new answer (after
  // a followed redirect or an interim answer) and drops the fields kept so far; "Name: value"
  // adds a field, without the blanks around the value; anything else is ignored.
  void takeHeaderLine(std::string_view line);

  // One piece of the body. `announcedLength` yields the answer's Content-Length (negative when
  // there is none); it is asked once per answer, before its first piece is kept, when a cap is
  // set. Returns the count to give back to curl: the whole piece, or 0 with `failure` set when
  // the cap would be exceeded or the file cannot be written.
  std::size_t takeBody(std::span<const char> piece,
                       const std::function<std::int64_t()>& announcedLength);
};

}  // namespace tamrel
