/*
 * An item provider keeps its representations in registration order and answers a type with the
 * first one whose type matches or conforms. Both load methods run on a detached thread that keeps
 * the provider alive through shared_from_this and report a value or an exception to the handler. A
 * file load writes a copy into a new temporary directory, hands its file URL to the handler and
 * removes the directory once the handler returns, so the handler must use or copy the file first.
 */
#include "platform/share/item_provider.hpp"

#include <fstream>
#include <thread>

#include "platform/encoding/uuid.hpp"
#include "platform/share/file_url.hpp"
#include "platform/share/uniform_type.hpp"

namespace tamrel {
namespace {

bool conforms(std::string_view registered, std::string_view wanted) {
  // Equal identifiers match even when the registry does not know them; otherwise both must be
  // known types.
  if (registered == wanted) return true;
  const auto type = UTType::fromIdentifier(registered);
  const auto other = UTType::fromIdentifier(wanted);
  return type && other && type->conforms(*other);
}

Error unavailable(std::string_view typeIdentifier) {
  return Error("NSItemProviderErrorDomain", -1000,
               "Cannot load representation of type " + std::string(typeIdentifier));
}

// Writes the temporary copy of `representation` into `directory`; none when it has no file.
std::optional<std::filesystem::path> makeCopy(const ItemProvider::Representation& representation,
                                              const std::filesystem::path& directory) {
  // A registered file name is used as it is; otherwise "item", plus the type's preferred extension
  // when the type is known and has one.
  std::string name = representation.fileName;
  if (name.empty()) {
    name = "item";
    if (auto type = UTType::fromIdentifier(representation.typeIdentifier))
      if (type->preferredFilenameExtension()) name += "." + *type->preferredFilenameExtension();
  }
  const std::filesystem::path path = directory / name;
  if (representation.makeFile) {
    representation.makeFile(path);
    return path;
  }
  // Stored fileContents win; otherwise the item's bytes or text are written, and with neither no
  // file is made.
  std::optional<std::string> contents = representation.fileContents;
  if (!contents && representation.item) {
    if (const auto* data = std::get_if<ItemData>(&*representation.item)) contents = data->bytes;
    if (const auto* text = std::get_if<std::string>(&*representation.item)) contents = *text;
  }
  if (!contents) return std::nullopt;
  std::ofstream out(path, std::ios::binary);
  out.write(contents->data(), static_cast<std::streamsize>(contents->size()));
  // Checked after the write, so a failed open and a failed write both give code 512.
  if (!out) throw Error("NSCocoaErrorDomain", 512, "The file couldn\u2019t be saved.");
  return path;
}

}  // namespace

void ItemProvider::registerRepresentation(Representation representation) {
  representations_.push_back(std::move(representation));
}

std::vector<std::string> ItemProvider::registeredTypeIdentifiers() const {
  std::vector<std::string> identifiers;
  for (const Representation& r : representations_) identifiers.push_back(r.typeIdentifier);
  return identifiers;
}

const ItemProvider::Representation* ItemProvider::representationFor(
    std::string_view typeIdentifier) const {
  for (const Representation& r : representations_)
    if (conforms(r.typeIdentifier, typeIdentifier)) return &r;
  return nullptr;
}

bool ItemProvider::hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const {
  return representationFor(typeIdentifier) != nullptr;
}

void ItemProvider::loadItemForTypeIdentifier(std::string_view typeIdentifier, const void*,
                                             ItemHandler completionHandler) {
  // The identifier is copied because the string_view may not outlive the call; the handler runs on
  // the new thread, not the caller's.
  std::thread([self = shared_from_this(), wanted = std::string(typeIdentifier),
               handler = std::move(completionHandler)] {
    const Representation* r = self->representationFor(wanted);
    // No matching representation gives domain NSItemProviderErrorDomain, code -1000; a
    // representation's stored error is passed instead.
    if (r == nullptr) return handler(std::nullopt, std::make_exception_ptr(unavailable(wanted)));
    if (r->error) return handler(std::nullopt, std::make_exception_ptr(*r->error));
    handler(r->item, nullptr);
  }).detach();
}

void ItemProvider::loadFileRepresentationForTypeIdentifier(std::string_view typeIdentifier,
                                                           FileHandler completionHandler) {
  std::thread([self = shared_from_this(), wanted = std::string(typeIdentifier),
               handler = std::move(completionHandler)] {
    const Representation* r = self->representationFor(wanted);
    if (r == nullptr) return handler(std::nullopt, std::make_exception_ptr(unavailable(wanted)));
    if (r->error) return handler(std::nullopt, std::make_exception_ptr(*r->error));
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("share-copy-" + UUID::randomV4().uuidString());
    std::optional<std::filesystem::path> copy;
    std::exception_ptr failure;
    try {
      // The directory creation, makeFile or the write may throw; the exception goes to the handler
      // rather than escaping the thread.
      std::filesystem::create_directory(directory);
      copy = makeCopy(*r, directory);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      handler(std::nullopt, failure);
    } else {
      // A representation with no file gives neither a URL nor an error.
      handler(copy ? std::optional<URL>(fileURL(*copy)) : std::nullopt, nullptr);
    }
    std::error_code ignored;
    // Errors are ignored so cleanup cannot throw on the detached thread; it also runs after a
    // failure, removing a partly made copy.
    std::filesystem::remove_all(directory, ignored);
  }).detach();
}

}  // namespace tamrel
