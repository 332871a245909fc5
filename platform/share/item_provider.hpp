#pragma once
// Item providers: what a source app shares, registered under type identifiers. Loads run on a
// worker thread of the provider's own, and their completion handlers are called on that thread.
// A file representation is a temporary copy that exists only while its handler runs.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/net/url.hpp"

namespace tamrel {

// Raw bytes shared as an item.
struct ItemData {
  std::string bytes;
};
// An object of some other class, which readers of text and links ignore.
struct OtherItem {
  std::string className;
};
// What an item load answers: a URL, a string, data, or another object.
using ProviderItem = std::variant<URL, std::string, ItemData, OtherItem>;

class ItemProvider : public std::enable_shared_from_this<ItemProvider> {
 public:
  using ItemHandler = std::function<void(std::optional<ProviderItem>, std::exception_ptr)>;
  using FileHandler = std::function<void(std::optional<URL>, std::exception_ptr)>;

  // One registered type and how its loads answer. With neither an item, a file nor an error, both
  // loads answer nothing at all.
  struct Representation {
    std::string typeIdentifier;
    // The answer of an item load.
    std::optional<ProviderItem> item;
    // The contents of the temporary copy of a file load; when absent, ItemData or a string item
    // is copied instead.
    std::optional<std::string> fileContents;
    // Makes the temporary copy itself at the given path (for copies that are not plain files).
    std::function<void(const std::filesystem::path&)> makeFile;
    // The temporary copy's file name; "item" with the type's preferred extension when empty.
    std::string fileName;
    // Both loads fail with this error.
    std::optional<Error> error;
  };

  static std::shared_ptr<ItemProvider> make() {
    return std::shared_ptr<ItemProvider>(new ItemProvider());
  }

  void registerRepresentation(Representation representation);

  // The name the source app suggests for the shared file, if any.
  std::optional<std::string> suggestedName;

  // The registered identifiers, in the order of registration.
  std::vector<std::string> registeredTypeIdentifiers() const;
  // True when a registered type is, or conforms to, the type named by `typeIdentifier`.
  bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const;

  // Loads the item of the first registered type that conforms to `typeIdentifier`. `options` is
  // unused by every representation here and must be null.
  void loadItemForTypeIdentifier(std::string_view typeIdentifier, const void* options,
                                 ItemHandler completionHandler);
  // Copies the representation into a temporary file, calls the handler with its file URL and
  // removes the copy when the handler returns.
  void loadFileRepresentationForTypeIdentifier(std::string_view typeIdentifier,
                                               FileHandler completionHandler);

 private:
  ItemProvider() = default;
  const Representation* representationFor(std::string_view typeIdentifier) const;

  std::vector<Representation> representations_;
};

}  // namespace tamrel
