// The URL session's reply callbacks, fed as curl feeds them: header lines one at a time and
// body pieces of any size, under an optional cap and an announced length. Whatever the lines
// say, the kept fields are those of the latest answer, each under a name without a colon, its
// values trimmed of blanks and repeats joined by ", "; the body kept is exactly the pieces
// accepted, never more than the cap, and a refusal sets a failure and stops the transfer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/net/curl_reply.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The fields of the latest answer read on their own: each name (first spelling) with every
// value given for it, blanks trimmed, in order.
struct ExpectedFields {
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;

  void take(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == line.npos || colon == 0) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    const std::string_view name = line.substr(0, colon);
    for (auto& [known, values] : fields) {
      if (tamrel::headerNameEquals(known, name)) {
        values.emplace_back(value);
        return;
      }
    }
    fields.push_back({std::string(name), {std::string(value)}});
  }
};

// Repeated fields are kept as one, their values joined by ", ".
void checkFields(const tamrel::HTTPHeaders& headers, const ExpectedFields& expected) {
  FUZZ_CHECK(headers.size() == expected.fields.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers.fields()[i];
    const auto& [expectedName, values] = expected.fields[i];
    FUZZ_CHECK(!name.empty() && name.find(':') == std::string::npos);
    FUZZ_CHECK(name == expectedName);
    std::string joined;
    for (std::size_t j = 0; j < values.size(); ++j) joined += (j == 0 ? "" : ", ") + values[j];
    FUZZ_CHECK(value == joined);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  fuzz::Input in(data, size);
  CurlReply reply;
  const std::uint8_t mode = in.byte();
  if (mode & 1) reply.cap = in.u16();
  const bool toFile = (mode & 2) != 0;
  if (toFile) {
    reply.file = ::memfd_create("reply", MFD_CLOEXEC);
    FUZZ_CHECK(reply.file >= 0);
  }
  std::int64_t announced = static_cast<std::int16_t>(in.u16());
  int asked = 0;
  std::vector<std::uint8_t> accepted;  // every body byte the reply took
  ExpectedFields expected;

  while (!in.empty() && reply.failure == 0) {
    const std::uint8_t op = in.byte();
    const std::string_view piece = fuzz::text(in.shortPiece());
    if (op & 1) {
      // curl hands over one line at a time: up to and including its line feed.
      const std::string_view line = piece.substr(0, piece.find('\n') + 1);
      reply.takeHeaderLine(line.empty() ? piece : line);
      const std::string_view bare = withoutLineEnd(line.empty() ? piece : line);
      if (bare.starts_with("HTTP/")) {
        FUZZ_CHECK(reply.responseHeaders.empty());
        FUZZ_CHECK(!reply.lengthChecked);
        expected = {};
        asked = 0;
        if (op & 2) announced = static_cast<std::int16_t>(in.u16());
      } else {
        expected.take(bare);
      }
      checkFields(reply.responseHeaders, expected);
    } else {
      const std::size_t receivedBefore = reply.received;
      const std::size_t taken =
          reply.takeBody(std::span<const char>(piece.data(), piece.size()), [&] {
            ++asked;
            return announced;
          });
      FUZZ_CHECK(asked <= 1);
      if (taken == piece.size() && reply.failure == 0) {
        accepted.insert(accepted.end(), piece.begin(), piece.end());
        FUZZ_CHECK(reply.received == receivedBefore + piece.size());
      } else {
        FUZZ_CHECK(taken == 0);
        FUZZ_CHECK(reply.failure == url_error::dataLengthExceedsMaximum);
        FUZZ_CHECK(reply.cap.has_value());
        FUZZ_CHECK(reply.received == receivedBefore);
        FUZZ_CHECK(receivedBefore + piece.size() > *reply.cap ||
                   (announced > 0 && static_cast<std::uint64_t>(announced) > *reply.cap));
      }
      if (reply.cap) FUZZ_CHECK(reply.received <= *reply.cap);
    }
  }

  FUZZ_CHECK(reply.received == accepted.size());
  if (toFile) {
    FUZZ_CHECK(reply.body.empty());
    std::vector<std::uint8_t> written(accepted.size() + 1);
    const ssize_t n = ::pread(reply.file, written.data(), written.size(), 0);
    FUZZ_CHECK(n == static_cast<ssize_t>(accepted.size()));
    written.resize(accepted.size());
    FUZZ_CHECK(written == accepted);
    ::close(reply.file);
  } else {
    FUZZ_CHECK(reply.body == accepted);
  }
  return 0;
}
