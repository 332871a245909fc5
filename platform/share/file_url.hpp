#pragma once
// File URLs as the share sheet hands them over: making and reading them, their resource values,
// bounded reads of their contents and security-scoped access.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.hpp"

namespace tamrel {

// "file://" and the path, percent-encoded.
URL fileURL(const std::filesystem::path& path);
// True for a URL of the "file" scheme.
bool isFileURL(const URL& url);
// The last component of the URL's decoded path, ignoring trailing "/"; "/" for the root.
std::string lastPathComponent(const URL& url);
// The last component of a "/"-separated path, ignoring trailing "/"; "/" for the root.
std::string lastPathComponent(std::string_view path);
// The extension of a file name: the text after its last ".", empty when there is none, when the
// name starts with that dot or when the dot ends the name.
std::string pathExtension(std::string_view name);

// The file size resource value of a file URL: the size of a regular file, none for anything else
// (a directory, a FIFO, a device). Throws Error (domain "NSCocoaErrorDomain") when the file cannot
// be looked at.
std::optional<std::uint64_t> fileSizeResourceValue(const URL& url);

// The contents of a file URL, at most `maxBytes` of them. With `regularFilesOnly`, anything other
// than a regular file is not read at all (`regularFile` false, no bytes). The file is opened
// without blocking, so a FIFO without a writer ends at once. Open and read failures throw Error
// (domain "NSCocoaErrorDomain").
struct BoundedRead {
  bool regularFile = false;
  std::string bytes;
};
BoundedRead readFileBounded(const URL& url, std::uint64_t maxBytes, bool regularFilesOnly);

// Security-scoped access. The host marks the files it hands out as security-scoped; starting
// access to one of them is granted (true) and must be balanced by a stop. Any other URL is not
// granted.
void grantSecurityScope(const URL& url);
bool startAccessingSecurityScopedResource(const URL& url);
void stopAccessingSecurityScopedResource(const URL& url);
// Accesses started and not yet stopped, over all URLs.
int openSecurityScopedAccesses();

}  // namespace tamrel
