/*
 * Creates a download target exclusively, or throws a URL error carrying the path.
 */
#include "platform/net/download_file.hpp"

#include <fcntl.h>

#include "platform/errors/error.hpp"

namespace tamrel {

int openDownloadFile(const std::filesystem::path& path, const URL& url) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) return fd;
  // The user info is copied out, extended with the path, and carried by a new Error.
  Error base = url_error::make(url_error::cannotCreateFile, url.absoluteString());
  boost::json::object info = base.userInfo();
  info["NSFilePath"] = path.string();
  throw Error(base.domain(), base.code(), base.message(), std::move(info));
}

}  // namespace tamrel
