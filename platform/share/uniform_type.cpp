/*
 * Resolves uniform type identifiers against one constant table whose rows carry a preferred
 * extension and up to two parent types. Each lookup is a linear scan of that table. Conformance
 * walks parents recursively, so a type conforms to itself and to each ancestor up to public.item.
 * The named factories build their types from the same table through fromIdentifier.
 */
#include "platform/share/uniform_type.hpp"

#include <array>

namespace tamrel {
namespace {

// One table row: unused parent slots stay empty views, and conformsTo skips them.
struct TypeEntry {
  std::string_view identifier;
  std::string_view extension;  // empty: no preferred extension
  std::array<std::string_view, 2> parents;
};

// Every type conforms (through its parents) to public.item.
constexpr TypeEntry kTypes[] = {
    {"public.item", "", {}},
    {"public.content", "", {"public.item"}},
    {"public.data", "", {"public.item"}},
    {"public.text", "", {"public.data", "public.content"}},
    {"public.plain-text", "txt", {"public.text"}},
    {"public.utf8-plain-text", "txt", {"public.plain-text"}},
    {"public.html", "html", {"public.text"}},
    {"public.json", "json", {"public.text"}},
    {"public.comma-separated-values-text", "csv", {"public.text"}},
    {"public.url", "", {"public.data"}},
    {"public.file-url", "", {"public.url"}},
    {"public.image", "", {"public.data", "public.content"}},
    {"public.jpeg", "jpeg", {"public.image"}},
    {"public.png", "png", {"public.image"}},
    {"public.heic", "heic", {"public.image"}},
    {"public.audiovisual-content", "", {"public.data", "public.content"}},
    {"public.movie", "", {"public.audiovisual-content"}},
    {"public.mpeg-4", "mp4", {"public.movie"}},
    {"public.composite-content", "", {"public.content"}},
    {"com.adobe.pdf", "pdf", {"public.data", "public.composite-content"}},
    {"public.archive", "", {"public.data"}},
    {"public.zip-archive", "zip", {"public.archive"}},
};

// Returns null for an identifier that is not in the table.
const TypeEntry* find(std::string_view identifier) {
  for (const TypeEntry& entry : kTypes)
    if (entry.identifier == identifier) return &entry;
  return nullptr;
}

bool conformsTo(std::string_view identifier, std::string_view other) {
  if (identifier == other) return true;
  const TypeEntry* entry = find(identifier);
  // An unknown identifier still conforms to an identical one, through the equality check above,
  // but to nothing else.
  if (entry == nullptr) return false;
  // Depth first through the parents, e.g. public.jpeg to public.image to public.data, so JPEG
  // conforms to public.data; the walk stops at public.item, which has no parents.
  for (std::string_view parent : entry->parents)
    if (!parent.empty() && conformsTo(parent, other)) return true;
  return false;
}

// Dereferences without a check, so it may only be given identifiers that are in the table, as
// every factory below does.
UTType known(std::string_view identifier) {
  return *UTType::fromIdentifier(identifier);
}

}  // namespace

std::optional<UTType> UTType::fromIdentifier(std::string_view identifier) {
  const TypeEntry* entry = find(identifier);
  if (entry == nullptr) return std::nullopt;
  std::optional<std::string> extension;
  // An empty table extension becomes none: public.text gets none, while public.html gets "html".
  if (!entry->extension.empty()) extension = std::string(entry->extension);
  return UTType(std::string(entry->identifier), std::move(extension));
}

UTType UTType::item() {
  return known("public.item");
}
UTType UTType::data() {
  return known("public.data");
}
UTType UTType::text() {
  return known("public.text");
}
UTType UTType::plainText() {
  return known("public.plain-text");
}
UTType UTType::url() {
  return known("public.url");
}
UTType UTType::fileURL() {
  return known("public.file-url");
}

bool UTType::conforms(const UTType& other) const {
  return conformsTo(identifier_, other.identifier_);
}

}  // namespace tamrel
