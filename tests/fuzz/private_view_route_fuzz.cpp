// Private-view route canonicalisation over any text. A refusal is one of the two encryption
// errors. A canonical path keeps the route part as written, holds nothing that splits a request
// line, has its query names strictly in order, every name and value in the one encoding, and
// canonicalises to itself. The same pairs written another way (shuffled, escaped differently, with
// a long-polling name added) give the same canonical path; a route that does not canonicalise is
// no private view.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_view_address.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/encoding/percent_encoding.hpp"
#include "platform/errors/error.hpp"
#include "platform/text/unicode.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using tamrel::fuzz::Input;

std::optional<std::string> canonical(std::string_view route) {
  try {
    return tamrel::canonicalPrivateViewPath(route);
  } catch (const tamrel::Error& error) {
    FUZZ_CHECK(error.is(tamrel::encryptionErrorDomain, tamrel::encryptionErrorCode));
    FUZZ_CHECK(error.message() == "Invalid private view path." ||
               error.message() == "Invalid private view parameter.");
    return std::nullopt;
  }
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every name and value of a canonical query: unreserved characters, "+" and "%" with two
// upper-case hex digits.
bool isCanonicallyEncoded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (isUnreserved(c) || c == '+') continue;
    if (c != '%' || i + 2 >= text.size()) return false;
    for (std::size_t k = 1; k <= 2; ++k) {
      const char h = text[i + k];
      if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
    }
    i += 2;
  }
  return true;
}

// A name or value read back as form data ("+" a space, escapes resolved).
std::string formDecoded(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  std::optional<std::string> decoded = tamrel::percentDecode(spaced);
  FUZZ_CHECK(decoded.has_value());
  return *decoded;
}

// `decoded` written again as form data, each byte in a way the input's bits choose: as it is where
// it may stand in a query, or escaped with upper- or lower-case hex digits; a space also as "+".
std::string rewritten(std::string_view decoded, Input& choices) {
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char lower[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : decoded) {
    const std::uint8_t choice = choices.byte();
    const bool plain =
        c >= 0x20 && c < 0x7F &&
        std::string_view("&=+%#?\\").find(static_cast<char>(c)) == std::string_view::npos;
    if (c == ' ' && (choice & 1)) {
      out += '+';
    } else if (plain && (choice & 2)) {
      out += static_cast<char>(c);
    } else {
      const char* digits = (choice & 4) ? lower : upper;
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

struct Pair {
  std::string name;
  std::string value;
};

std::vector<Pair> pairsOf(std::string_view query) {
  std::vector<Pair> pairs;
  if (query.empty()) return pairs;
  for (std::size_t start = 0;;) {
    const std::size_t end = query.find('&', start);
    const std::string_view piece = query.substr(start, end == query.npos ? end : end - start);
    const std::size_t equals = piece.find('=');
    FUZZ_CHECK(equals != std::string_view::npos);
    pairs.push_back({std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1))});
    if (end == query.npos) break;
    start = end + 1;
  }
  return pairs;
}

// The bytes with their top bit cleared: a value that decodes to UTF-8 whatever the escapes.
std::string ascii(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += static_cast<char>(b & 0x7F);
  return out;
}

constexpr std::size_t maximumRouteLength = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  Input in(data, size);
  // The route first, then the choices of the rewriting.
  const std::string_view route = fuzz::text(in.bytes(in.u16()));
  const std::optional<std::string> path = canonical(route);
  const bool privateView = isPrivateViewPath(route);
  if (!path) {
    FUZZ_CHECK(!privateView);
    return 0;
  }

  std::string_view written = route;
  if (written.starts_with(DirectWorkspaceTransport::prefix))
    written.remove_prefix(DirectWorkspaceTransport::prefix.size());
  const std::string_view part = written.substr(0, written.find('?'));
  const std::size_t question = path->find('?');
  FUZZ_CHECK(std::string_view(*path).substr(0, question) == part);
  if (question != std::string::npos) FUZZ_CHECK(path->find('?', question + 1) == std::string::npos);
  FUZZ_CHECK(path->find_first_of(std::string_view("#\\\r\n\0", 5)) == std::string::npos);

  const std::vector<Pair> pairs =
      pairsOf(question == std::string::npos ? std::string_view()
                                            : std::string_view(*path).substr(question + 1));
  if (question != std::string::npos) FUZZ_CHECK(!pairs.empty());
  std::string previous;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    FUZZ_CHECK(isCanonicallyEncoded(pairs[i].name) && isCanonicallyEncoded(pairs[i].value));
    const std::string key = text::toNFC(formDecoded(pairs[i].name));
    if (i > 0) FUZZ_CHECK(previous < key);
    previous = key;
    FUZZ_CHECK(key != "since" && key != "wait" && key != "signal" && key != "delta");
  }

  // Beyond the length limit the canonical path (escapes written out, a default added) is no
  // longer a route that may be given.
  if (characterCount(*path) > maximumRouteLength) return 0;
  FUZZ_CHECK(canonical(*path) == path);

  // The same pairs, rotated and written another way, with a long-polling name that never counts.
  std::string again(part);
  const std::size_t rotation = pairs.empty() ? 0 : in.byte() % pairs.size();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& pair = pairs[(i + rotation) % pairs.size()];
    pieces.push_back(rewritten(formDecoded(pair.name), in) + "=" +
                     rewritten(formDecoded(pair.value), in));
  }
  constexpr std::string_view polling[] = {"since", "wait", "signal", "delta"};
  const std::uint8_t extra = in.byte();
  if (extra & 0x80) {
    const std::size_t at = pieces.empty() ? 0 : (extra & 0x3F) % (pieces.size() + 1);
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at),
                  rewritten(polling[extra & 3], in) + "=" + rewritten(ascii(in.shortPiece()), in));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) again += (i == 0 ? "?" : "&") + pieces[i];
  if (characterCount(again) > maximumRouteLength) return 0;
  FUZZ_CHECK(canonical(again) == path);
  return 0;
}
