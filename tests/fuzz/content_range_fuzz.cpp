// The network switch's Content-Range reading over any text, against a reading of its own: after
// "bytes ", the rest split at every "-" and "/" with empty pieces dropped must give exactly three
// pieces of decimal digits, each within 64 bits. Whatever is read writes back as
// "bytes first-last/total" and reads again to the same three numbers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/tamrel_network.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// The decimal digits of `piece` as a number, or none when it holds anything else or is too large.
std::optional<std::uint64_t> decimalNumber(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::optional<tamrel::ContentRange> expectedRange(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (value.substr(0, unit.size()) != unit) return std::nullopt;
  value.remove_prefix(unit.size());
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : value) {
    if (c != '-' && c != '/') {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  if (pieces.size() != 3) return std::nullopt;
  std::optional<std::uint64_t> numbers[3];
  for (std::size_t i = 0; i < 3; ++i) {
    numbers[i] = decimalNumber(pieces[i]);
    if (!numbers[i]) return std::nullopt;
  }
  return tamrel::ContentRange{*numbers[0], *numbers[1], *numbers[2]};
}

bool same(const std::optional<tamrel::ContentRange>& a,
          const std::optional<tamrel::ContentRange>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->first == b->first && a->last == b->last && a->total == b->total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  const std::string_view value = fuzz::text({data, size});
  const std::optional<ContentRange> range = TamrelNetwork::parseContentRange(value);
  FUZZ_CHECK(same(range, expectedRange(value)));
  if (!range) return 0;
  const std::string written = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" + std::to_string(range->total);
  FUZZ_CHECK(same(TamrelNetwork::parseContentRange(written), range));
  return 0;
}
