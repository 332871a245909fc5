#pragma once
// The target file of a download, shared by the session implementations.

#include <filesystem>

#include "platform/net/url.hpp"

namespace tamrel {

// Creates `path` for writing: a new file (an existing one is left alone), mode 0600, never
// through a symbolic link. Throws the URL error cannotCreateFile, with the path in the user info.
int openDownloadFile(const std::filesystem::path& path, const URL& url);

}  // namespace tamrel
