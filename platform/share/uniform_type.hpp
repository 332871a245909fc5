#pragma once
// Uniform type identifiers: a fixed table of the types the share sheet meets, each with the types
// it conforms to and its preferred file name extension.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class UTType {
 public:
  // The type named by `identifier`, or none when the platform knows no such type.
  static std::optional<UTType> fromIdentifier(std::string_view identifier);

  static UTType item();
  static UTType data();
  static UTType text();
  static UTType plainText();
  static UTType url();
  static UTType fileURL();

  const std::string& identifier() const { return identifier_; }
  // The extension (without a dot) that names files of this type; none when it has none.
  const std::optional<std::string>& preferredFilenameExtension() const { return extension_; }
  // True when this type is `other` or conforms to it through its parents.
  bool conforms(const UTType& other) const;

  bool operator==(const UTType& other) const { return identifier_ == other.identifier_; }

 private:
  UTType(std::string identifier, std::optional<std::string> extension)
      : identifier_(std::move(identifier)), extension_(std::move(extension)) {}
  std::string identifier_;
  std::optional<std::string> extension_;
};

}  // namespace tamrel
