/*
 * Makes file URLs from paths, reads back their names, and reads the files they name, turning errno
 * into Cocoa-domain errors with a shown message and the decoded path. Every read goes through
 * localPath, which rejects non-file URLs first, and Descriptor closes the opened file on each
 * exit. A mutex-guarded set of granted URL texts and a map of per-URL open counts keep
 * security-scoped access: a start succeeds only for a granted URL and adds one to its count until
 * a stop.
 */
#include "platform/share/file_url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/encoding/percent_encoding.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

constexpr std::string_view kCocoaDomain = "NSCocoaErrorDomain";

// The platform's errors for a file that could not be read. They are texts to show: a file name
// that is not UTF-8 shows with U+FFFD.
Error fileError(int errorNumber, const URL& url) {
  const std::string name = repairedUTF8(lastPathComponent(url));
  boost::json::object info{{"NSFilePath", repairedUTF8(url.path())}};
  // ENOTDIR, where a path component is not a directory, is reported like a missing file, code 260.
  if (errorNumber == ENOENT || errorNumber == ENOTDIR)
    return Error(
        std::string(kCocoaDomain), 260,
        "The file \u201C" + name + "\u201D couldn\u2019t be opened because there is no such file.",
        info);
  if (errorNumber == EACCES || errorNumber == EPERM)
    return Error(
        std::string(kCocoaDomain), 257,
        "The file \u201C" + name +
            "\u201D couldn\u2019t be opened because you don\u2019t have permission to view it.",
        info);
  // Any other errno, including the EISDIR that readFileBounded passes, gets the generic code 256.
  return Error(std::string(kCocoaDomain), 256,
               "The file \u201C" + name + "\u201D couldn\u2019t be opened.", info);
}

std::string localPath(const URL& url) {
  if (!isFileURL(url))
    throw Error(
        std::string(kCocoaDomain), 262,
        "The file couldn\u2019t be opened because the specified URL type isn\u2019t supported.");
  return url.path();
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::mutex scopeMutex;
std::set<std::string>& scopedURLs() {
  static std::set<std::string> urls;
  return urls;
}
std::map<std::string, int>& openAccesses() {
  static std::map<std::string, int> accesses;
  return accesses;
}

}  // namespace

URL fileURL(const std::filesystem::path& path) {
  // Byte by byte: a file name need not be UTF-8 (a Latin-1 name, say), and its URL must still
  // lead to it.
  constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded = "file://";
  // path.string() is the native byte string; a byte 0xE9 that is outside the set is written "%E9",
  // its high nibble giving "E" and its low nibble "9".
  for (unsigned char c : path.string()) {
    if (CharacterSet::urlPathAllowed.contains(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 0x0F];
    }
  }
  return *URL::parse(encoded);
}

bool isFileURL(const URL& url) {
  return url.scheme() == "file";
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lastPathComponent(const URL& url) {
  return lastPathComponent(url.path());
}

std::string pathExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz"; ".profile" and "name." give "".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

std::optional<std::uint64_t> fileSizeResourceValue(const URL& url) {
  const std::string path = localPath(url);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw fileError(errno, url);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

BoundedRead readFileBounded(const URL& url, std::uint64_t maxBytes, bool regularFilesOnly) {
  const std::string path = localPath(url);
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_CLOEXEC keeps the descriptor
  // out of child processes.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw fileError(errno, url);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw fileError(errno, url);
  BoundedRead result;
  result.regularFile = S_ISREG(info.st_mode);
  // This comes before the directory test, so with regularFilesOnly a directory returns an empty
  // result instead of throwing.
  if (regularFilesOnly && !result.regularFile) return result;
  if (S_ISDIR(info.st_mode)) throw fileError(EISDIR, url);
  // Blocking reads from here on: a FIFO then waits for its writer's data or its end.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  char buffer[64 * 1024];
  // Each read asks for at most what is left, so with maxBytes 100000 the reads ask for 65536 and
  // then 34464, and the bytes never exceed maxBytes; maxBytes 0 reads nothing.
  while (result.bytes.size() < maxBytes) {
    const std::uint64_t wanted =
        std::min<std::uint64_t>(sizeof buffer, maxBytes - result.bytes.size());
    const ssize_t n = ::read(file.get(), buffer, wanted);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fileError(errno, url);
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

void grantSecurityScope(const URL& url) {
  std::lock_guard lock(scopeMutex);
  // Keyed by the URL's text, so the same file spelled with other percent-encoding is another
  // entry; granting twice keeps one entry.
  scopedURLs().insert(url.absoluteString());
}

bool startAccessingSecurityScopedResource(const URL& url) {
  std::lock_guard lock(scopeMutex);
  if (!scopedURLs().contains(url.absoluteString())) return false;
  ++openAccesses()[url.absoluteString()];
  return true;
}

void stopAccessingSecurityScopedResource(const URL& url) {
  std::lock_guard lock(scopeMutex);
  auto found = openAccesses().find(url.absoluteString());
  // A stop without a start does nothing; an entry is erased when its count reaches zero, so only
  // positive counts stay.
  if (found != openAccesses().end() && --found->second == 0) openAccesses().erase(found);
}

int openSecurityScopedAccesses() {
  std::lock_guard lock(scopeMutex);
  int total = 0;
  for (const auto& [url, count] : openAccesses()) total += count;
  return total;
}

}  // namespace tamrel
