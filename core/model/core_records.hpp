#pragma once
// The records every caller of the workspace service meets first: the untyped JSON value
// `CardValue`, a message's `WorkspaceCard`, the `Session` answer with its `Persona` and
// `MoodState`, the ignored answer `Empty`, and the share extension's `PendingAttachment`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"
#include "platform/encoding/uuid.hpp"

namespace tamrel {

class CardValue;

// A map from text to CardValue. Keys are unique under canonical equivalence (inserting a key
// equivalent to a present one replaces its value); entries keep their insertion order, which
// is the order they encode in. Equality and hashing ignore the order of entries.
class CardMap {
 public:
  struct Entry;

  CardMap() = default;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // The value under `key` or under a canonically equivalent key; null when there is none.
  const CardValue* find(std::string_view key) const;
  void insertOrAssign(std::string key, CardValue value);

  // Decodes a JSON object whose every value decodes as a CardValue (null included). Of keys
  // that are canonically equivalent, the last one's value holds.
  static CardMap decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const CardMap& other) const;
  // Order-independent: each entry is hashed by a copy of `hasher` as it stands, the finalised
  // results are combined by exclusive or, and that word is fed to `hasher`.
  void hash(coding::Hasher& hasher) const;

 private:
  std::vector<Entry> entries_;
};

// An untyped JSON value. Its cases, in declaration order (case index 0 to 5).
class CardValue {
 public:
  enum class Case : std::size_t { object, array, string, number, bool_, null };
  using Array = std::vector<CardValue>;

  CardValue() noexcept;
  static CardValue object(CardMap entries);
  static CardValue array(Array elements);
  static CardValue string(std::string text);
  static CardValue number(double value);
  static CardValue bool_(bool value);
  static CardValue null();

  Case valueCase() const noexcept { return static_cast<Case>(storage_.index()); }
  const CardMap* ifObject() const noexcept { return std::get_if<CardMap>(&storage_); }
  const Array* ifArray() const noexcept { return std::get_if<Array>(&storage_); }
  const std::string* ifString() const noexcept { return std::get_if<std::string>(&storage_); }
  const double* ifNumber() const noexcept { return std::get_if<double>(&storage_); }
  const bool* ifBool() const noexcept { return std::get_if<bool>(&storage_); }
  bool isNull() const noexcept { return valueCase() == Case::null; }

  // null is the case `null`; otherwise the first of flag, number, text, list, map that
  // decodes. When all fail, the map attempt's error is the result.
  static constexpr bool decodesNull = true;
  static CardValue decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const CardValue& other) const;
  void hash(coding::Hasher& hasher) const;

 private:
  using Storage = std::variant<CardMap, Array, std::string, double, bool, std::nullptr_t>;
  template <Case c>
  static constexpr std::in_place_index_t<static_cast<std::size_t>(c)> in{};
  // Built in place: each case's payload goes straight into its alternative.
  template <std::size_t I, class Payload>
  CardValue(std::in_place_index_t<I> index, Payload&& payload)
      : storage_(index, std::forward<Payload>(payload)) {}
  Storage storage_;
};

struct CardMap::Entry {
  std::string key;
  CardValue value;
};

// Defined here, where Entry is complete: the members of std::vector<Entry> that these use may
// only be instantiated for a complete element type.
inline std::size_t CardMap::size() const noexcept {
  return entries_.size();
}
inline bool CardMap::empty() const noexcept {
  return entries_.empty();
}

inline CardValue::CardValue() noexcept : storage_(nullptr) {}
inline CardValue CardValue::object(CardMap entries) {
  return CardValue(in<Case::object>, std::move(entries));
}
inline CardValue CardValue::array(Array elements) {
  return CardValue(in<Case::array>, std::move(elements));
}
inline CardValue CardValue::string(std::string text) {
  return CardValue(in<Case::string>, std::move(text));
}
inline CardValue CardValue::number(double value) {
  return CardValue(in<Case::number>, value);
}
inline CardValue CardValue::bool_(bool value) {
  return CardValue(in<Case::bool_>, value);
}
inline CardValue CardValue::null() {
  return CardValue();
}

// A card attached to a chat message.
struct WorkspaceCard {
  std::string id;
  std::string kind;
  std::string reference;
  CardValue data;  // required; JSON null is the case `null`

  static constexpr auto identityField = &WorkspaceCard::id;
  static WorkspaceCard decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkspaceCard& other) const;
  void hash(coding::Hasher& hasher) const;
};

// A mood with a strength.
struct MoodState {
  std::string label;
  double intensity = 0;

  static MoodState decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const MoodState& other) const;
};

// The assistant's persona.
struct Persona {
  std::string name;
  std::optional<MoodState> mood;
  bool available = false;

  static Persona decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const Persona& other) const;
};

// The answer of GET "session". Decode-only.
struct Session {
  std::string token;
  bool online = false;
  std::int64_t maxUploadBytes = 0;
  std::string name;
  std::optional<Persona> persona;

  static Session decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The answer of a request whose body is ignored: it decodes from any JSON value and reads
// nothing. Decode-only. (Text that is not JSON at all still fails, before it gets here.)
struct Empty {
  static constexpr bool decodesNull = true;
  static Empty decode(const coding::Decoder&, const boost::json::value&) { return {}; }
};

// A file that the share extension has read and is about to upload. Never coded, compared or
// hashed; identified by a UUID made fresh for each attachment.
struct PendingAttachment {
  UUID id;
  std::string name;  // the file name to upload under, with its extension
  std::vector<std::uint8_t> data;

  PendingAttachment(std::string name, std::vector<std::uint8_t> data)
      : id(UUID::make()), name(std::move(name)), data(std::move(data)) {}

  static constexpr auto identityField = &PendingAttachment::id;
};

}  // namespace tamrel
