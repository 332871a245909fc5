#pragma once
// The one coding layer of every workspace record: JSON decoding, encoding, equality and hashing,
// driven by a field table per record.
//
// Rules every record follows (unless its own decoder says otherwise):
//   - The JSON key of a field is the field's name, compared case-sensitively; keys that are not
//     fields are ignored at every level; the order of keys in an object never matters.
//   - A field of type std::optional<X> is optional: absent or null decodes as none, and none is
//     left out when encoding (null is never written). Every other field is required: absent is
//     keyNotFound, null is valueNotFound (except types that decode null themselves, such as
//     CardValue and Empty). A present value of the wrong JSON form is typeMismatch, optional or
//     not. No field has a default.
//   - Field types and the JSON they accept:
//       std::string   text: a string only
//       std::int64_t  integer: a number whose value is integral and fits 64 bits signed
//                     (1, 1.0 and 1e2 are fine; 2.5, 2^63 and non-finite numbers are not)
//       double        number: any finite number
//       bool          flag: true or false only
//       std::vector<X>  an array whose every element decodes as X
//       a record type, CardValue, CardMap: their own decode
//   - Decoding reads fields in table order and stops at the first failure; no partial record
//     ever escapes. The error carries its kind and the path of keys and array positions from the
//     document's root, never the value that failed.
//   - Encoding writes an object with the fields in table order; a non-finite number fails with
//     EncodingError instead of producing invalid JSON.
//   - Equality: field by field in table order; text by canonical equivalence (NFC), numbers as
//     IEEE values (0 == -0), lists element by element.
//   - Hashing: field by field in table order into a Hasher: text as its NFC bytes, an integer as
//     8 bytes, a number as its IEEE pattern with -0 fed as +0, a flag as one byte, an optional as
//     byte 0 (none) or byte 1 then the value, a list as its count (one machine word) then its
//     elements.
//
// Declaring a new record
// ----------------------
// 1. In the header, a plain struct whose members are the fields in table order, with defaults for
//    scalars, and the operations its conformance asks for (leave out what it does not offer):
//
//      struct Widget {
//        std::string id;
//        std::int64_t count = 0;
//        std::optional<std::vector<std::string>> tags;
//
//        static constexpr auto identityField = &Widget::id;   // only when identifiable
//        static Widget decode(const coding::Decoder& decoder, const boost::json::value& json);
//        boost::json::value encode() const;                   // when it encodes
//        bool operator==(const Widget& other) const;          // when it compares
//        void hash(coding::Hasher& hasher) const;             // when it hashes
//      };
//
// 2. In the .cpp, the field table (its order is the decoding and encoding order) and one macro
//    per declared operation:
//
//      namespace {
//      constexpr auto widgetFields = coding::fields(
//          TAMREL_FIELD(Widget, id), TAMREL_FIELD(Widget, count), TAMREL_FIELD(Widget, tags));
//      }
//      TAMREL_CODING_DECODE(Widget, widgetFields)
//      TAMREL_CODING_ENCODE(Widget, widgetFields)
//      TAMREL_CODING_EQUALITY(Widget, widgetFields)
//      TAMREL_CODING_HASH(Widget, widgetFields)
//
//    Each macro is a one-line member definition: Widget::decode returns
//    coding::decodeRecord<Widget>(decoder, json, widgetFields); encode, == and hash forward to
//    coding::encodeRecord, equalRecords and hashRecord likewise.
//
//    TAMREL_FIELD makes the JSON key the member's own name; use coding::field("key", &R::member)
//    only for a key that cannot be a C++ name. A record with special rules writes its decode by
//    hand from the same pieces (see MediaFile: its own decoding order, then its context).
// 3. Callers: coding::decode<Widget>(bytes), coding::decodeValue<Widget>(jsonValue),
//    coding::encode(widget) (JSON text), coding::encodeValue(widget), coding::hashValue(widget),
//    coding::identity(widget). Lists decode as std::vector<Widget> with the same calls.
//
// Errors and context: DecodingError and EncodingError are tamrel::Error values of the
// record coding domain (errorDomain; readCorruptCode, valueNotFoundCode, invalidValueCode)
// whose `what()` is the platform's user-readable text; kind(), codingPath() and
// debugDescription() tell the rest. Values a record's decoder may read besides the JSON travel
// as Decoder user info (a JSON object under text keys). A type that gives null a meaning of its
// own declares `static constexpr bool decodesNull = true;`.
//
// Everything heavy is instantiated only in the record's own .cpp: other records reach it through
// its out-of-line decode/encode/==/hash, which keeps compile times flat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/errors/error.hpp"

namespace tamrel::coding {

// The platform's error domain of coding failures, and its codes.
inline constexpr std::string_view errorDomain = "TamrelCoding";
inline constexpr long readCorruptCode = 4864;    // typeMismatch, dataCorrupted
inline constexpr long valueNotFoundCode = 4865;  // keyNotFound, valueNotFound
inline constexpr long invalidValueCode = 4866;   // encoding refused a value

// One step of a coding path: an object key or an array position.
struct CodingKey {
  std::string stringValue;
  std::optional<std::size_t> intValue;

  static CodingKey key(std::string_view name) { return {std::string(name), std::nullopt}; }
  static CodingKey index(std::size_t position) { return {std::to_string(position), position}; }
  bool operator==(const CodingKey&) const = default;
};
using CodingPath = std::vector<CodingKey>;

// "messages[3].attachments[0].mime"; the empty path is "<root>".
std::string describePath(const CodingPath& path);

// A decoding failure: its kind, where it happened and a description that names types, never the
// value that failed (it may be a token). `what()` is the platform's user-readable text.
class DecodingError : public Error {
 public:
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

  // `expected` names the wanted form ("text", "an integer", ...); `found` is only inspected for
  // its JSON kind.
  static DecodingError typeMismatch(std::string_view expected, const boost::json::value& found);
  static DecodingError keyNotFound(std::string_view key);
  static DecodingError valueNotFound(std::string_view expected);
  static DecodingError dataCorrupted(std::string description);

  Kind kind() const noexcept { return kind_; }
  const CodingPath& codingPath() const noexcept { return path_; }
  const std::string& debugDescription() const noexcept { return description_; }

  // Used while the error travels up through the containers that hold the failing value.
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);

 private:
  DecodingError(Kind kind, std::string description);
  Kind kind_;
  CodingPath path_;
  std::string description_;
};

std::string_view kindName(DecodingError::Kind kind);

// An encoding failure: a value that has no JSON form (a NaN or infinite number).
class EncodingError : public Error {
 public:
  enum class Kind { invalidValue };

  static EncodingError invalidValue(std::string description);

  Kind kind() const noexcept { return Kind::invalidValue; }
  const CodingPath& codingPath() const noexcept { return path_; }
  const std::string& debugDescription() const noexcept { return description_; }
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);

 private:
  explicit EncodingError(std::string description);
  CodingPath path_;
  std::string description_;
};

// What a decoding carries besides the JSON: user-info values under text keys, readable by any
// record's decoder (MediaFile reads "tamrel.mediaContext").
class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(boost::json::object userInfo) : userInfo_(std::move(userInfo)) {}

  const boost::json::object& userInfo() const noexcept { return userInfo_; }
  const boost::json::value* userInfo(std::string_view key) const {
    return userInfo_.if_contains(key);
  }

 private:
  boost::json::object userInfo_;
};

// A streaming keyed hash (SipHash-1-3). Copyable, so that a copy taken mid-stream can hash a
// side branch (unordered maps). Default-constructed hashers share one random per-process seed:
// hash values are never stored or sent.
class Hasher {
 public:
  Hasher();
  Hasher(std::uint64_t key0, std::uint64_t key1);

  void combineBytes(const void* data, std::size_t size);
  void combine(std::uint64_t value);  // 8 bytes
  void combineByte(std::uint8_t value);
  void combineWord(std::size_t value);  // one machine word
  std::uint64_t finalize() const;

 private:
  void compress(std::uint64_t block);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

// ---- Primitive field types (coding.cpp) ----

std::string decodeText(const boost::json::value& json);
std::int64_t decodeInteger(const boost::json::value& json);
double decodeNumber(const boost::json::value& json);
bool decodeFlag(const boost::json::value& json);
boost::json::value encodeNumber(double value);  // throws EncodingError when not finite
bool equalText(std::string_view a, std::string_view b);
bool equalNumber(double a, double b);
void hashText(Hasher& hasher, std::string_view text);
void hashNumber(Hasher& hasher, double value);

// ---- Generic value operations ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// A type whose own decoder gives JSON null a meaning (CardValue, Empty) says so with
// `static constexpr bool decodesNull = true;`.
template <class T>
constexpr bool decodesNull() {
  if constexpr (IsOptional<T>::value) {
    return true;
  } else if constexpr (requires { T::decodesNull; }) {
    return T::decodesNull;
  } else {
    return false;
  }
}

template <class T>
constexpr std::string_view expectedName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "an integer";
  else if constexpr (std::is_same_v<T, double>)
    return "a number";
  else if constexpr (std::is_same_v<T, bool>)
    return "a flag";
  else if constexpr (IsList<T>::value)
    return "a list";
  else
    return "an object";
}

template <class T>
T read(const Decoder& decoder, const boost::json::value& json);

template <class E>
std::vector<E> readList(const Decoder& decoder, const boost::json::value& json) {
  const boost::json::array* array = json.if_array();
  if (array == nullptr) throw DecodingError::typeMismatch("a list", json);
  std::vector<E> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    try {
      out.push_back(read<E>(decoder, (*array)[i]));
    } catch (DecodingError& e) {
      e.prependIndex(i);
      throw;
    }
  }
  return out;
}

// Decodes one JSON value as T.
template <class T>
T read(const Decoder& decoder, const boost::json::value& json) {
  if constexpr (IsOptional<T>::value) {
    if (json.is_null()) return std::nullopt;
    return read<typename T::value_type>(decoder, json);
  } else {
    if constexpr (!decodesNull<T>()) {
      if (json.is_null()) throw DecodingError::valueNotFound(expectedName<T>());
    }
    if constexpr (std::is_same_v<T, std::string>)
      return decodeText(json);
    else if constexpr (std::is_same_v<T, std::int64_t>)
      return decodeInteger(json);
    else if constexpr (std::is_same_v<T, double>)
      return decodeNumber(json);
    else if constexpr (std::is_same_v<T, bool>)
      return decodeFlag(json);
    else if constexpr (IsList<T>::value)
      return readList<typename T::value_type>(decoder, json);
    else
      return T::decode(decoder, json);
  }
}

// Encodes one value (an optional must be present: fields leave none out before calling).
template <class T>
boost::json::value write(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? write(*value) : boost::json::value(nullptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(value));
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
    return boost::json::value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return encodeNumber(value);
  } else if constexpr (IsList<T>::value) {
    boost::json::array array;
    array.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      try {
        array.push_back(write(value[i]));
      } catch (EncodingError& e) {
        e.prependIndex(i);
        throw;
      }
    }
    return array;
  } else {
    return value.encode();
  }
}

template <class T>
bool equal(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || equal(*a, *b);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return equalText(a, b);
  } else if constexpr (std::is_same_v<T, double>) {
    return equalNumber(a, b);
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
    return a == b;
  } else if constexpr (IsList<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

template <class T>
void feed(Hasher& hasher, const T& value) {
  if constexpr (IsOptional<T>::value) {
    hasher.combineByte(value ? 1 : 0);
    if (value) feed(hasher, *value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    hashText(hasher, value);
  } else if constexpr (std::is_same_v<T, double>) {
    hashNumber(hasher, value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    hasher.combine(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    hasher.combineByte(value ? 1 : 0);
  } else if constexpr (IsList<T>::value) {
    hasher.combineWord(value.size());
    for (const auto& element : value) feed(hasher, element);
  } else {
    value.hash(hasher);
  }
}

// ---- Field tables ----

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

template <class... F>
constexpr auto fields(F... f) {
  return std::tuple<F...>(f...);
}

// A field whose JSON key is the member's own name.
#define TAMREL_FIELD(Record, member) ::tamrel::coding::field(#member, &Record::member)

// Definitions of a record's declared operations from its field table, one macro per operation
// (write only those the record declares).
#define TAMREL_CODING_DECODE(Record, table)                              \
  Record Record::decode(const ::tamrel::coding::Decoder& decoder,        \
                        const ::boost::json::value& json) {              \
    return ::tamrel::coding::decodeRecord<Record>(decoder, json, table); \
  }
#define TAMREL_CODING_ENCODE(Record, table)              \
  ::boost::json::value Record::encode() const {          \
    return ::tamrel::coding::encodeRecord(*this, table); \
  }
#define TAMREL_CODING_EQUALITY(Record, table)                   \
  bool Record::operator==(const Record& other) const {          \
    return ::tamrel::coding::equalRecords(*this, other, table); \
  }
#define TAMREL_CODING_HASH(Record, table)                     \
  void Record::hash(::tamrel::coding::Hasher& hasher) const { \
    ::tamrel::coding::hashRecord(hasher, *this, table);       \
  }

template <class R, class M>
void decodeField(const Decoder& decoder, const boost::json::object& object, R& record,
                 const Field<R, M>& f) {
  const boost::json::value* json = object.if_contains(f.name);
  if constexpr (IsOptional<M>::value) {
    if (json == nullptr || json->is_null()) return;  // stays none
  }
  try {
    if (json == nullptr) throw DecodingError::keyNotFound(f.name);
    record.*f.member = read<M>(decoder, *json);
  } catch (DecodingError& e) {
    e.prependKey(f.name);
    throw;
  }
}

template <class R, class M>
void encodeField(boost::json::object& object, const R& record, const Field<R, M>& f) {
  const M& value = record.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (!value) return;  // none is left out, never written as null
  }
  try {
    object.emplace(f.name, write(value));
  } catch (EncodingError& e) {
    e.prependKey(f.name);
    throw;
  }
}

// Reads the fields of `table` from a JSON object, in table order, into a fresh R.
template <class R, class Table>
R decodeRecord(const Decoder& decoder, const boost::json::value& json, const Table& table) {
  const boost::json::object* object = json.if_object();
  if (object == nullptr) throw DecodingError::typeMismatch("an object", json);
  R record{};
  std::apply([&](const auto&... f) { (decodeField(decoder, *object, record, f), ...); }, table);
  return record;
}

template <class R, class Table>
boost::json::value encodeRecord(const R& record, const Table& table) {
  boost::json::object object;
  object.reserve(std::tuple_size_v<Table>);
  std::apply([&](const auto&... f) { (encodeField(object, record, f), ...); }, table);
  return object;
}

template <class R, class Table>
bool equalRecords(const R& a, const R& b, const Table& table) {
  return std::apply([&](const auto&... f) { return (equal(a.*f.member, b.*f.member) && ...); },
                    table);
}

template <class R, class Table>
void hashRecord(Hasher& hasher, const R& record, const Table& table) {
  std::apply([&](const auto&... f) { (feed(hasher, record.*f.member), ...); }, table);
}

// ---- Entry points ----

// Parses JSON text for decoding; a parse failure is dataCorrupted at the root.
boost::json::value parseDocument(std::string_view text);
// Serialises an encoded value.
std::string serialise(const boost::json::value& json);

template <class T>
T decodeValue(const boost::json::value& json, boost::json::object userInfo = {}) {
  Decoder decoder(std::move(userInfo));
  return read<T>(decoder, json);
}

// Decodes JSON text (UTF-8). Empty or malformed text is dataCorrupted.
template <class T>
T decode(std::string_view json, boost::json::object userInfo = {}) {
  boost::json::value document = parseDocument(json);
  return decodeValue<T>(document, std::move(userInfo));
}

template <class T>
boost::json::value encodeValue(const T& value) {
  return write(value);
}

template <class T>
std::string encode(const T& value) {
  return serialise(write(value));
}

// The hash value of a hashable record, with the process's seed.
template <class T>
std::size_t hashValue(const T& value) {
  Hasher hasher;
  feed(hasher, value);
  return static_cast<std::size_t>(hasher.finalize());
}

// Hash functor for unordered containers of hashable records.
struct RecordHash {
  template <class T>
  std::size_t operator()(const T& value) const {
    return hashValue(value);
  }
};

// The identity of an identifiable record: the member named by its `identityField`.
template <class R>
requires requires {
  R::identityField;
}
const auto& identity(const R& record) {
  return record.*R::identityField;
}

}  // namespace tamrel::coding
