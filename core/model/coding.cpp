/*
 * Implements the compiled half of the record coding layer: the decoding and encoding errors, a
 * seeded SipHash-1-3 hasher, the primitive field coders, the text and number equality and hashing
 * rules, and the parse and serialise entry points. Errors carry the platform domain, a code and a
 * user-readable message chosen by kind, plus a description built from type names only. The
 * header's templates catch these errors and prepend keys and indices as they unwind. The hasher
 * packs bytes into 8-byte blocks and compresses each full block with one round; default hashers
 * share one seed per process.
 */
#include "core/model/coding.hpp"

#include <bit>
#include <cmath>
#include <random>

#include "platform/json/json.hpp"
#include "platform/text/unicode.hpp"

namespace tamrel::coding {
namespace {

constexpr std::string_view readCorruptMessage =
    "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr std::string_view missingMessage = "The data couldn\u2019t be read because it is missing.";
constexpr std::string_view invalidValueMessage =
    "The data couldn\u2019t be written because it isn\u2019t in the correct format.";

// Both missing-value kinds map to valueNotFoundCode; the other two kinds break out to
// readCorruptCode, which is also the result for any value outside the enum.
long codeOf(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
    case DecodingError::Kind::valueNotFound:
      return valueNotFoundCode;
    case DecodingError::Kind::typeMismatch:
    case DecodingError::Kind::dataCorrupted:
      break;
  }
  return readCorruptCode;
}

// The message is picked from the code rather than from the kind, so a kind's message and code can
// never disagree.
std::string_view messageOf(DecodingError::Kind kind) {
  return codeOf(kind) == valueNotFoundCode ? missingMessage : readCorruptMessage;
}

// The JSON form of a value, for error descriptions; never the value itself.
std::string_view formName(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a flag";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "a number";
    case boost::json::kind::double_:
      return std::isfinite(json.get_double()) ? "a number" : "a non-finite number";
    case boost::json::kind::string:
      return "text";
    case boost::json::kind::array:
      return "a list";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

}  // namespace

// An index is bracketed and never dotted, and a name is dotted only after earlier text. For
// example, keys messages, 3 and mime give "messages[3].mime"; a path that starts with index 0
// gives "[0]".
std::string describePath(const CodingPath& path) {
  if (path.empty()) return "<root>";
  std::string out;
  for (const CodingKey& key : path) {
    if (key.intValue) {
      out += '[';
      out += key.stringValue;
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += key.stringValue;
    }
  }
  return out;
}

std::string_view kindName(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::typeMismatch:
      return "typeMismatch";
    case DecodingError::Kind::keyNotFound:
      return "keyNotFound";
    case DecodingError::Kind::valueNotFound:
      return "valueNotFound";
    case DecodingError::Kind::dataCorrupted:
      return "dataCorrupted";
  }
  return "unknown";
}

// The user-readable message from messageOf becomes the Error text, and the description is kept
// apart for debugDescription().
DecodingError::DecodingError(Kind kind, std::string description)
    : Error(std::string(errorDomain), codeOf(kind), std::string(messageOf(kind))),
      kind_(kind),
      description_(std::move(description)) {}

DecodingError DecodingError::typeMismatch(std::string_view expected,
                                          const boost::json::value& found) {
  std::string description = "Expected to decode ";
  description += expected;
  description += " but found ";
  description += formName(found);
  description += " instead.";
  return DecodingError(Kind::typeMismatch, std::move(description));
}

DecodingError DecodingError::keyNotFound(std::string_view key) {
  std::string description = "No value associated with key \"";
  description += key;
  description += "\".";
  return DecodingError(Kind::keyNotFound, std::move(description));
}

DecodingError DecodingError::valueNotFound(std::string_view expected) {
  std::string description = "Expected ";
  description += expected;
  description += " but found null instead.";
  return DecodingError(Kind::valueNotFound, std::move(description));
}

DecodingError DecodingError::dataCorrupted(std::string description) {
  return DecodingError(Kind::dataCorrupted, std::move(description));
}

// The innermost container catches first, so each outer key goes to the front. A failure in element
// 3 of "messages" ends with the path [messages, 3].
void DecodingError::prependKey(std::string_view key) {
  path_.insert(path_.begin(), CodingKey::key(key));
}

void DecodingError::prependIndex(std::size_t index) {
  path_.insert(path_.begin(), CodingKey::index(index));
}

EncodingError::EncodingError(std::string description)
    : Error(std::string(errorDomain), invalidValueCode, std::string(invalidValueMessage)),
      description_(std::move(description)) {}

EncodingError EncodingError::invalidValue(std::string description) {
  return EncodingError(std::move(description));
}

void EncodingError::prependKey(std::string_view key) {
  path_.insert(path_.begin(), CodingKey::key(key));
}

void EncodingError::prependIndex(std::size_t index) {
  path_.insert(path_.begin(), CodingKey::index(index));
}

// ---- Hasher: SipHash-1-3 over a byte stream ----

namespace {

struct ProcessSeed {
  std::uint64_t key0;
  std::uint64_t key1;
};

// The function-local static is initialised once, even when several threads reach it at the same
// time. Each 64-bit key joins two draws from random_device, the first shifted into the high half.
const ProcessSeed& processSeed() {
  static const ProcessSeed seed = [] {
    std::random_device device;
    auto word = [&device] {
      return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
    };
    return ProcessSeed{word(), word()};
  }();
  return seed;
}

inline void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

Hasher::Hasher() : Hasher(processSeed().key0, processSeed().key1) {}

Hasher::Hasher(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

// One round per block is the "1" of SipHash-1-3.
void Hasher::compress(std::uint64_t block) {
  v3_ ^= block;
  sipRound(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

// length_ counts every byte ever fed, so length_ % 8 places each byte in tail_ even across calls.
// For example, feeding 3 bytes and then 6 compresses once, at the 8th byte, and leaves 1 byte in
// tail_.
void Hasher::combineBytes(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

// The value is split least-significant byte first, so the hash does not depend on host byte order.
void Hasher::combine(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  combineBytes(bytes, sizeof bytes);
}

void Hasher::combineByte(std::uint8_t value) {
  combineBytes(&value, 1);
}

void Hasher::combineWord(std::size_t value) {
  combine(static_cast<std::uint64_t>(value));
}

// This works on copies of the state, so it may be called mid-stream and feeding can go on
// afterwards. Shifting length_ by 56 keeps only its low 8 bits in the top byte of the last block,
// below which sit the 0 to 7 pending tail bytes.
std::uint64_t Hasher::finalize() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = (static_cast<std::uint64_t>(length_) << 56) | tail_;
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// ---- Primitive field types ----

std::string decodeText(const boost::json::value& json) {
  // Only a JSON string is accepted; a number or flag is never turned into text.
  const boost::json::string* text = json.if_string();
  if (text == nullptr) throw DecodingError::typeMismatch("text", json);
  return std::string(text->data(), text->size());
}

std::int64_t decodeInteger(const boost::json::value& json) {
  // An integral value written with a fraction or exponent (1.0, 1e2) is still an integer. A
  // double of exactly -2^63 is refused: integer text that small reads as an int64, so such a
  // double came from text below the range (-9223372036854775809) rounded up onto its edge.
  if (json.is_double() && json.get_double() == -9223372036854775808.0) {
    throw DecodingError::typeMismatch("an exact 64-bit integer", json);
  }
  // asInt64 decides integrality and range; anything it refuses is a type mismatch, never a rounded
  // value.
  if (std::optional<std::int64_t> integer = json::asInt64(json)) return *integer;
  throw DecodingError::typeMismatch("an exact 64-bit integer", json);
}

// Any accepted number, integral or not, comes back as a double.
double decodeNumber(const boost::json::value& json) {
  if (std::optional<double> number = json::asNumber(json)) return *number;
  throw DecodingError::typeMismatch("a number", json);
}

bool decodeFlag(const boost::json::value& json) {
  const bool* flag = json.if_bool();
  if (flag == nullptr) throw DecodingError::typeMismatch("a flag", json);
  return *flag;
}

// A NaN or infinite value is refused here; the field and list writers then prepend its path.
boost::json::value encodeNumber(double value) {
  if (!std::isfinite(value)) {
    throw EncodingError::invalidValue("Unable to encode a non-finite number in JSON.");
  }
  return boost::json::value(value);
}

bool equalText(std::string_view a, std::string_view b) {
  return text::canonicallyEquivalent(a, b);
}

// This is IEEE comparison, so 0.0 equals -0.0.
bool equalNumber(double a, double b) {
  return a == b;
}

// The text is normalised to NFC so that texts equalText finds equivalent hash alike. The copy is
// skipped when the text is already NFC.
void hashText(Hasher& hasher, std::string_view value) {
  if (text::isNFC(value)) {
    hasher.combineBytes(value.data(), value.size());
  } else {
    const std::string canonical = text::toNFC(value);
    hasher.combineBytes(canonical.data(), canonical.size());
  }
  // 0xFF never occurs in UTF-8: it ends the text, so adjacent texts cannot run together.
  hasher.combineByte(0xFF);
}

// Equal doubles must hash alike, and 0.0 == -0.0 although their bit patterns differ.
void hashNumber(Hasher& hasher, double value) {
  if (value == 0) value = 0.0;  // -0 hashes as +0
  hasher.combine(std::bit_cast<std::uint64_t>(value));
}

// ---- Entry points ----

boost::json::value parseDocument(std::string_view text) {
  // Parse failures are caught as platform Errors and rethrown as dataCorrupted with an empty path.
  try {
    return json::parse(text);
  } catch (const Error& e) {
    // The parser's message names the fault and its offset, never the text.
    throw DecodingError::dataCorrupted("The given data was not valid JSON. " + e.message());
  }
}

std::string serialise(const boost::json::value& json) {
  // A writer failure becomes an EncodingError with an empty path, because no field context is
  // known here.
  try {
    return json::write(json);
  } catch (const Error& e) {
    // Text that is not UTF-8 has no JSON form (non-finite numbers were refused earlier, with
    // their path).
    throw EncodingError::invalidValue("The value has no JSON form. " + e.message());
  }
}

}  // namespace tamrel::coding
