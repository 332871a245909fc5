/*
 * Sends workspace requests either through a relay or through a URL session, and fetches relayed
 * downloads in windows. A URL counts as relayed by its host and path; relayed requests go to the
 * innermost installed Routes that has a relay, or else to the shared encrypted transport. Routes
 * objects form a stack through currentRoutes: each constructor pushes itself and each destructor
 * restores the one below, so they must end in the reverse order of their making. A relayed
 * download is asked for one Range window at a time into a fresh temporary file, each answer is
 * checked against its Content-Range, and the file is kept only when every window has arrived.
 */
#include "core/client/tamrel_network.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/client/built_in.hpp"
#include "core/client/encrypted_transport.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/curl_url_session.hpp"
#include "platform/net/download_file.hpp"

namespace tamrel {

namespace {

// The innermost installed Routes, whose previous links lead outward; null means no overrides, so
// the defaults are used.
TamrelNetwork::Routes* currentRoutes = nullptr;

boost::asio::awaitable<TamrelNetwork::Reply> relaySend(URLRequest request) {
  // An inner Routes without a relay defers to the outer ones; the first relay found takes the
  // request.
  for (auto* routes = currentRoutes; routes != nullptr; routes = routes->previous) {
    if (routes->relay) co_return co_await routes->relay(std::move(request));
  }
  co_return co_await EncryptedTransport::shared().data(std::move(request));
}

Error badServerResponse() {
  return url_error::make(url_error::badServerResponse);
}

// A file descriptor that the download closes exactly once.
class DownloadFile {
 public:
  DownloadFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~DownloadFile() { discard(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Loops over partial writes and retries an interrupted one; a zero-byte write or any other error
  // throws cannotWriteToFile, carrying the URL.
  void write(const Bytes& bytes, const URL& url) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw url_error::make(url_error::cannotWriteToFile, url.absoluteString());
      done += static_cast<std::size_t>(n);
    }
  }
  // Closes the file and keeps it for the caller.
  void keep(const URL& url) {
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = std::exchange(fd_, -1);
    // A failed close leaves kept_ clear, so the destructor removes the file.
    if (::close(fd) != 0) throw url_error::make(url_error::cannotWriteToFile, url.absoluteString());
    kept_ = true;
  }

 private:
  // Closes and removes the file unless it was kept; errors of both are ignored.
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }

  std::filesystem::path path_;
  int fd_;
  bool kept_ = false;
};

std::filesystem::path freshDownloadPath() {
  return std::filesystem::temp_directory_path() / UUID::make().uuidString();
}

URLRequest windowRequest(const URL& url, std::uint64_t offset) {
  URLRequest request(url);
  request.timeoutInterval = TamrelNetwork::requestTimeout;
  // The Range end is inclusive: with a window of 4 bytes at offset 8, the header reads bytes=8-11.
  request.setValue("bytes=" + std::to_string(offset) + "-" +
                       std::to_string(offset + TamrelNetwork::downloadWindow - 1),
                   "Range");
  return request;
}

}  // namespace

std::string_view TamrelConnection::origin() {
  return built_in::workspaceOrigin;
}

const URL& TamrelConnection::baseURL() {
  static const URL url = [] {
    std::optional<URL> parsed = URL::parse(built_in::workspaceBaseURL);
    if (!parsed) {
      std::fputs("the built-in workspace base URL does not parse\n", stderr);
      std::abort();
    }
    return *parsed;
  }();
  return url;
}

bool TamrelNetwork::isRelayed(const URL& url) {
  // The origin is built in: its host is read once.
  static const std::optional<std::string> originHost = [] {
    std::optional<URL> origin = URL::parse(TamrelConnection::origin());
    return origin ? origin->host() : std::nullopt;
  }();
  // A URL is relayed only when its host matches the origin's, its path starts with relayedPrefix
  // but not excludedPrefix, and it is neither of the two exact paths below.
  if (url.host() != originHost) return false;
  std::string path = url.path();
  if (!path.starts_with(relayedPrefix)) return false;
  if (path.starts_with(excludedPrefix)) return false;
  return path != "/api/mobile/v1/pc" && path != "/api/mobile/v1/tool-conversations";
}

boost::asio::awaitable<TamrelNetwork::Reply> TamrelNetwork::data(URLRequest request,
                                                                 URLSession& session) {
  // A request with no URL is never relayed.
  if (request.url && isRelayed(*request.url)) co_return co_await relaySend(std::move(request));
  co_return co_await session.data(std::move(request));
}

boost::asio::awaitable<TamrelNetwork::Reply> TamrelNetwork::data(URL url) {
  URLRequest request(std::move(url));
  request.timeoutInterval = requestTimeout;
  co_return co_await data(std::move(request), sharedSession());
}

std::optional<ContentRange> TamrelNetwork::parseContentRange(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '-' && value[i] != '/') continue;
    std::string_view piece = value.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(number);
  }
  if (numbers.size() != 3) return std::nullopt;
  return ContentRange{numbers[0], numbers[1], numbers[2]};
}

boost::asio::awaitable<std::pair<std::filesystem::path, HTTPResponse>> TamrelNetwork::download(
    URL url) {
  std::filesystem::path target = freshDownloadPath();
  // Downloads that are not relayed go straight to the session's own download, with none of the
  // window checks below.
  if (!isRelayed(url)) {
    URLRequest request(url);
    HTTPResponse response = co_await sharedSession().download(std::move(request), target);
    co_return std::pair{target, std::move(response)};
  }

  // Exclusive, 0600, never through a link; nothing is sent when the file cannot be made.
  DownloadFile file(target, openDownloadFile(target, url));
  std::uint64_t offset = 0;
  for (;;) {
    auto [body, response] = co_await data(windowRequest(url, offset), sharedSession());
    if ((response.statusCode != 200 && response.statusCode != 206) || body.empty()) {
      throw badServerResponse();
    }
    if (response.statusCode == 200) {
      // The whole body at once; accepted only as the answer to the first window.
      if (offset != 0) throw badServerResponse();
      file.write(body, url);
      file.keep(url);
      co_return std::pair{target, std::move(response)};
    }
    std::optional<std::string> header = response.value("Content-Range");
    std::optional<ContentRange> range = header ? parseContentRange(*header) : std::nullopt;
    // Each window must start at the current offset and fill exactly its range. For instance, with
    // a total of 250, windows 0-99 and 100-199 of 100 bytes each and then 200-249 of 50 bytes
    // bring the offset to 250 and finish the download. Any throw here leaves the file unkept, so
    // it is removed.
    if (!range || range->first != offset || range->last < range->first ||
        body.size() != range->last - range->first + 1 || range->last >= range->total ||
        range->total > largestDownload) {
      throw badServerResponse();
    }
    file.write(body, url);
    offset += body.size();
    if (offset >= range->total) {
      file.keep(url);
      co_return std::pair{target, std::move(response)};
    }
  }
}

URLSession& TamrelNetwork::sharedSession() {
  // The session is found by the same inward-to-outward search that relaySend uses for relays.
  for (auto* routes = currentRoutes; routes != nullptr; routes = routes->previous) {
    if (routes->shared) return *routes->shared;
  }
  // Made once and kept until the process ends, like the platform's shared session.
  static CurlURLSession* session = new CurlURLSession(URLSessionConfiguration{});
  return *session;
}

TamrelNetwork::Routes::Routes(Relay relay, std::shared_ptr<URLSession> shared)
    : relay(std::move(relay)), shared(std::move(shared)), previous(currentRoutes) {
  currentRoutes = this;
}

TamrelNetwork::Routes::~Routes() {
  currentRoutes = previous;
}

}  // namespace tamrel
