/*
 * CardValue is a six-case JSON tree, and CardMap is its object case. Decoding, encoding, equality
 * and hashing recurse between the two: CardValue dispatches on its variant case and hands objects
 * to CardMap, which handles each entry's value as a CardValue. CardMap compares keys under
 * canonical equivalence through coding::equalText and NFC normalisation. Decoding therefore merges
 * equivalent keys, while equality and hashing ignore entry order. WorkspaceCard, MoodState,
 * Persona and Session get their members from field lists through the coding macros; Session only
 * decodes, and MoodState and Persona have no hash.
 */
#include "core/model/core_records.hpp"

#include <cmath>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "platform/text/unicode.hpp"

namespace tamrel {

using coding::Decoder;
using coding::DecodingError;
using coding::EncodingError;
using coding::Hasher;

// ---- CardMap ----

namespace {

// Maps at most this large are searched linearly; larger ones get a temporary index.
constexpr std::size_t linearSearchLimit = 16;

}  // namespace

// This is a linear scan costing one equalText call per entry. Because keys are kept unique under
// equivalence, at most one entry can match.
const CardValue* CardMap::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (coding::equalText(entry.key, key)) return &entry.value;
  }
  return nullptr;
}

void CardMap::insertOrAssign(std::string key, CardValue value) {
  for (Entry& entry : entries_) {
    if (coding::equalText(entry.key, key)) {
      entry.value = std::move(value);
      return;
    }
  }
  // New keys are appended, so encoding order follows first insertion.
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

CardMap CardMap::decode(const Decoder& decoder, const boost::json::value& json) {
  const boost::json::object* object = json.if_object();
  if (object == nullptr) throw DecodingError::typeMismatch("an object", json);
  CardMap map;
  map.entries_.reserve(object->size());
  // The parsed keys are distinct byte strings; two of them can only be equivalent when one is
  // not in NFC, so the merge below runs only then.
  bool allNFC = true;
  for (const auto& member : *object) {
    // Decoding stops at the first member whose value fails, and that member's key is prepended so
    // the error names its path.
    try {
      map.entries_.push_back(
          Entry{std::string(member.key()), coding::read<CardValue>(decoder, member.value())});
    } catch (DecodingError& e) {
      e.prependKey(member.key());
      throw;
    }
    // isNFC is evaluated only until the first non-NFC key turns the flag off.
    if (allNFC && !text::isNFC(member.key())) allNFC = false;
  }
  if (!allNFC) {
    std::vector<Entry> merged;
    std::unordered_map<std::string, std::size_t> positions;
    for (Entry& entry : map.entries_) {
      // Entries are keyed by their NFC form. The first occurrence keeps its slot and spelling, and
      // each later equivalent one overwrites only the value, so the last value holds.
      auto [it, inserted] = positions.emplace(text::toNFC(entry.key), merged.size());
      if (inserted) {
        merged.push_back(std::move(entry));
      } else {
        merged[it->second].value = std::move(entry.value);
      }
    }
    map.entries_ = std::move(merged);
  }
  return map;
}

boost::json::value CardMap::encode() const {
  boost::json::object object;
  object.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    try {
      // A failing value gets its key prepended, and encoding stops there. Entries go in vector
      // order, which the object preserves.
      object.emplace(entry.key, entry.value.encode());
    } catch (EncodingError& e) {
      e.prependKey(entry.key);
      throw;
    }
  }
  return object;
}

bool CardMap::operator==(const CardMap& other) const {
  // Both maps hold keys unique under equivalence, so equal maps must have equal sizes. With sizes
  // equal, every entry here matching a distinct entry in `other` proves equality.
  if (entries_.size() != other.entries_.size()) return false;
  // With at most 16 entries, the nested lookups cost at most 256 equalText calls, which avoids
  // building an index.
  if (entries_.size() <= linearSearchLimit) {
    for (const Entry& entry : entries_) {
      const CardValue* match = other.find(entry.key);
      if (match == nullptr || !(*match == entry.value)) return false;
    }
    return true;
  }
  // Larger maps build an index of `other` keyed by NFC form, then do one NFC conversion and one
  // lookup per entry here.
  std::unordered_map<std::string, const CardValue*> index;
  index.reserve(other.entries_.size());
  for (const Entry& entry : other.entries_) index.emplace(text::toNFC(entry.key), &entry.value);
  for (const Entry& entry : entries_) {
    auto it = index.find(text::toNFC(entry.key));
    if (it == index.end() || !(*it->second == entry.value)) return false;
  }
  return true;
}

void CardMap::hash(Hasher& hasher) const {
  std::uint64_t combined = 0;
  for (const Entry& entry : entries_) {
    // Each branch starts from the same hasher state, and exclusive or ignores order. Reordered
    // maps therefore hash alike, as equality requires.
    Hasher branch = hasher;
    coding::hashText(branch, entry.key);
    entry.value.hash(branch);
    combined ^= branch.finalize();
  }
  hasher.combine(combined);
}

// ---- CardValue ----

CardValue CardValue::decode(const Decoder& decoder, const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return null();
    case boost::json::kind::bool_:
      return bool_(json.get_bool());
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      // A non-finite number fails the number attempt, then the text, list and map attempts.
      if (json.is_double() && !std::isfinite(json.get_double())) break;
      return number(coding::decodeNumber(json));
    case boost::json::kind::string:
      return string(coding::decodeText(json));
    case boost::json::kind::array:
      // If any element of a list fails to decode, the whole list fails and control falls to the
      // mismatch below.
      try {
        return array(coding::readList<CardValue>(decoder, json));
      } catch (const DecodingError&) {
        // The list attempt's error is dropped: the map attempt's mismatch is what is reported.
        break;
      }
    case boost::json::kind::object:
      return object(CardMap::decode(decoder, json));
  }
  // Every failed case ends here: a non-finite number, a failed list, or a kind with no case. Each
  // reports a mismatch against "an object".
  throw DecodingError::typeMismatch("an object", json);
}

boost::json::value CardValue::encode() const {
  switch (valueCase()) {
    case Case::object:
      return std::get<CardMap>(storage_).encode();
    case Case::array:
      return coding::write(std::get<Array>(storage_));
    case Case::string:
      return boost::json::value(boost::json::string_view(std::get<std::string>(storage_)));
    case Case::number:
      return coding::encodeNumber(std::get<double>(storage_));
    case Case::bool_:
      return boost::json::value(std::get<bool>(storage_));
    case Case::null:
      // The null case falls through to a JSON null.
      break;
  }
  return boost::json::value(nullptr);
}

bool CardValue::operator==(const CardValue& other) const {
  // Values of different cases never compare equal, so the number 1, the text "1" and true are all
  // distinct.
  if (storage_.index() != other.storage_.index()) return false;
  switch (valueCase()) {
    case Case::object:
      return std::get<CardMap>(storage_) == std::get<CardMap>(other.storage_);
    case Case::array:
      return coding::equal(std::get<Array>(storage_), std::get<Array>(other.storage_));
    case Case::string:
      return coding::equalText(std::get<std::string>(storage_),
                               std::get<std::string>(other.storage_));
    case Case::number:
      return coding::equalNumber(std::get<double>(storage_), std::get<double>(other.storage_));
    case Case::bool_:
      return std::get<bool>(storage_) == std::get<bool>(other.storage_);
    case Case::null:
      break;
  }
  return true;
}

void CardValue::hash(Hasher& hasher) const {
  // The case index is fed first, so false (index 4, byte 0) and null (index 5, nothing fed)
  // differ, as do an empty list and an empty map.
  hasher.combineWord(storage_.index());
  switch (valueCase()) {
    case Case::object:
      std::get<CardMap>(storage_).hash(hasher);
      break;
    case Case::array:
      coding::feed(hasher, std::get<Array>(storage_));
      break;
    case Case::string:
      coding::hashText(hasher, std::get<std::string>(storage_));
      break;
    case Case::number:
      coding::hashNumber(hasher, std::get<double>(storage_));
      break;
    case Case::bool_:
      hasher.combineByte(std::get<bool>(storage_) ? 1 : 0);
      break;
    case Case::null:
      break;
  }
}

// ---- Keyed records ----

namespace {

// `data` is a CardValue with decodesNull set, so a JSON null under "data" decodes to the `null`
// case.
constexpr auto workspaceCardFields =
    coding::fields(TAMREL_FIELD(WorkspaceCard, id), TAMREL_FIELD(WorkspaceCard, kind),
                   TAMREL_FIELD(WorkspaceCard, reference), TAMREL_FIELD(WorkspaceCard, data));

constexpr auto moodStateFields =
    coding::fields(TAMREL_FIELD(MoodState, label), TAMREL_FIELD(MoodState, intensity));

constexpr auto personaFields = coding::fields(
    TAMREL_FIELD(Persona, name), TAMREL_FIELD(Persona, mood), TAMREL_FIELD(Persona, available));

// Session is decode-only, so this list serves a single operation.
constexpr auto sessionFields =
    coding::fields(TAMREL_FIELD(Session, token), TAMREL_FIELD(Session, online),
                   TAMREL_FIELD(Session, maxUploadBytes), TAMREL_FIELD(Session, name),
                   TAMREL_FIELD(Session, persona));

}  // namespace

TAMREL_CODING_DECODE(WorkspaceCard, workspaceCardFields)
TAMREL_CODING_ENCODE(WorkspaceCard, workspaceCardFields)
TAMREL_CODING_EQUALITY(WorkspaceCard, workspaceCardFields)
TAMREL_CODING_HASH(WorkspaceCard, workspaceCardFields)

TAMREL_CODING_DECODE(MoodState, moodStateFields)
TAMREL_CODING_ENCODE(MoodState, moodStateFields)
TAMREL_CODING_EQUALITY(MoodState, moodStateFields)

TAMREL_CODING_DECODE(Persona, personaFields)
TAMREL_CODING_ENCODE(Persona, personaFields)
TAMREL_CODING_EQUALITY(Persona, personaFields)

TAMREL_CODING_DECODE(Session, sessionFields)

}  // namespace tamrel
