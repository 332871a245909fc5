#pragma once
// Helpers shared by the fuzz targets: a check that stops the run with the failed condition, and a
// reader that splits the fuzzer's bytes into the pieces a target needs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace tamrel::fuzz {

[[noreturn]] inline void failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

// Reads the input front to back; past the end every read yields zero or an empty piece.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const noexcept { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  // The next `n` bytes, or fewer at the end.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    auto piece = rest_.first(n);
    rest_ = rest_.subspan(n);
    return piece;
  }
  // A piece whose length is the next byte.
  std::span<const std::uint8_t> shortPiece() { return bytes(byte()); }
  std::span<const std::uint8_t> remaining() { return bytes(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tamrel::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::tamrel::fuzz::failed(#condition, __FILE__, __LINE__))
