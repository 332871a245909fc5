// Private responses: a GET of a private route answered from encrypted storage as an ordinary
// HTTP answer. Saved files are reassembled from their chunks and verified by digest, JSON answers
// are marked for a workspace that is offline, byte ranges are served, and two routes fall back to
// another source while their saved view is not yet synced.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_view_address.hpp"
#include "core/private/private_views.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url.hpp"

namespace tamrel {

namespace {

constexpr std::string_view liveFlags[] = {"online",    "active",        "processing",
                                          "streaming", "waitSupported", "timerRunning"};
constexpr std::string_view visitedKeys[] = {
    "conversations", "collaborationConversations", "messages", "projects", "work", "runs",
    "requests"};

bool isResponseConversationCode(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// "contexts/<code>/" followed by `rest`; with `query`, `rest` may be followed by "?" and more.
bool isConversationRoute(std::string_view route, std::string_view rest, bool query) {
  constexpr std::string_view head = "contexts/";
  if (!route.starts_with(head) || route.size() < head.size() + 7) return false;
  if (!isResponseConversationCode(route.substr(head.size(), 6)) || route[head.size() + 6] != '/')
    return false;
  std::string_view tail = route.substr(head.size() + 7);
  if (tail == rest) return true;
  return query && tail.starts_with(rest) && tail.size() > rest.size() && tail[rest.size()] == '?';
}

std::string_view responseTextOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Digits only, as an int64; none when it does not fit.
std::optional<std::int64_t> digitsValue(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The manifest of a saved file: its size, digest and chunk entries, checked for shape.
struct Manifest {
  std::size_t size;
  std::string sha256;
  std::vector<std::map<std::string, std::string>> chunks;
};

Manifest readManifest(const Bytes& body) {
  boost::json::value parsed = json::parse(responseTextOf(body));
  const boost::json::object* object = json::asObject(parsed);
  if (!object) throw encryptionError("Invalid workspace response.");
  auto invalid = [] { return encryptionError("Invalid saved file manifest."); };

  std::optional<std::int64_t> size;
  if (auto found = object->find("size"); found != object->end())
    size = json::asInt64(found->value());
  if (!size || *size < 1 || *size > static_cast<std::int64_t>(maximumSavedFile)) throw invalid();
  std::optional<std::string_view> sha256;
  if (auto found = object->find("sha256"); found != object->end())
    sha256 = json::asString(found->value());
  if (!sha256 || !isLowerHexDigest(*sha256)) throw invalid();
  const boost::json::array* chunks = nullptr;
  if (auto found = object->find("chunks"); found != object->end())
    chunks = json::asArray(found->value());
  std::size_t count = (static_cast<std::size_t>(*size) + chunkSize - 1) / chunkSize;
  if (!chunks || chunks->size() != count) throw invalid();

  Manifest manifest{static_cast<std::size_t>(*size), std::string(*sha256), {}};
  for (const boost::json::value& entry : *chunks) {
    std::optional<std::map<std::string, std::string>> fields = json::asStringObject(entry);
    if (!fields) throw invalid();
    manifest.chunks.push_back(std::move(*fields));
  }
  return manifest;
}

}  // namespace

boost::json::value offlineSnapshot(const boost::json::value& value) {
  if (const boost::json::array* array = json::asArray(value)) {
    boost::json::array out;
    out.reserve(array->size());
    for (const boost::json::value& element : *array) out.push_back(offlineSnapshot(element));
    return out;
  }
  const boost::json::object* object = json::asObject(value);
  if (!object) return value;
  boost::json::object out = *object;
  for (std::string_view flag : liveFlags)
    if (auto found = out.find(flag); found != out.end()) found->value() = false;
  if (auto status = out.find("status"); status != out.end()) {
    std::optional<std::string_view> text = json::asString(status->value());
    if (text == "queued" || text == "running") out["processing"] = false;
  }
  out["snapshotOffline"] = true;
  for (std::string_view key : visitedKeys)
    if (auto found = out.find(key); found != out.end())
      found->value() = offlineSnapshot(found->value());
  return out;
}

std::string syncedAtText(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  // Fixed notation in its shortest round-trip form: never an exponent, however large or small.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::privateResponse(
    std::string route, EncryptedCredentials keys, HTTPHeaders headers) {
  // 1. The route's own saved view.
  std::optional<SavedItem> item;
  // Built outside the try block: GCC 12 destroys temporaries of a co_await expression inside a
  // try block twice.
  auto read = savedView(route, keys, false);
  try {
    item = co_await std::move(read);
  } catch (const Error& error) {
    if (!isNotYetSynced(error)) throw;
  }
  if (item) co_return co_await respondFromSavedItem(std::move(*item), route, keys, headers);

  // 2. Not yet synced: a conversation's privacy asks its runtime directly; its history is built
  // from the stored history pages; anything else stays not yet synced.
  if (isConversationRoute(route, "privacy", false)) {
    co_return co_await rpcRequest(std::string(prefix) + route, "GET", Bytes(), std::move(headers),
                                  std::move(keys), 15.0, false);
  }
  if (isConversationRoute(route, "messages", true)) {
    SavedItem page = co_await historyPage(route, keys);
    co_return co_await respondFromSavedItem(std::move(page), route, keys, headers);
  }
  throw notYetSyncedError();
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply>
DirectWorkspaceTransport::respondFromSavedItem(SavedItem item, std::string route,
                                               EncryptedCredentials keys, HTTPHeaders headers) {
  // 1. The stored answer's own headers.
  HTTPHeaders itemHeaders;
  if (auto found = item.metadata.find("headers"); found != item.metadata.end()) {
    if (auto fields = json::asStringObject(found->value()))
      for (const auto& [name, value] : *fields) itemHeaders.set(name, value);
  }

  // 2. A saved file: the body is its manifest; the file is read chunk by chunk, in order, into
  // one buffer of its full size, and must match the manifest's digest.
  if (itemHeaders.value("X-Tamrel-View-Chunks") == "1") {
    const Manifest manifest = readManifest(item.body);
    Bytes file;
    file.reserve(manifest.size);
    crypto::Sha256 digest;
    for (std::size_t index = 0; index < manifest.chunks.size(); ++index) {
      const std::string chunkPath = "chunk/" + manifest.sha256 + "/" + std::to_string(index);
      const auto& entry = manifest.chunks[index];
      auto entryPath = entry.find("path");
      auto entryID = entry.find("id");
      if (entryPath == entry.end() || entryPath->second != chunkPath || entryID == entry.end() ||
          entryID->second != privateViewAddress(chunkPath, keys))
        throw encryptionError("Saved file chunk identity did not match.");
      // An uncompressed chunk's body goes straight to the end of the file's buffer; a compressed
      // one comes back inflated.
      const std::size_t before = file.size();
      SavedItem chunk = co_await savedView(chunkPath, keys, true, &file);
      file.insert(file.end(), chunk.body.begin(), chunk.body.end());
      if (file.size() - before != std::min(manifest.size - before, chunkSize))
        throw encryptionError("Incomplete saved file.");
      // Hashed while the chunk is still in the cache: the same digest as the whole file's.
      digest.update(std::span<const std::uint8_t>(file).subspan(before));
    }
    if (hexEncode(digest.finish()) != manifest.sha256)
      throw encryptionError("Saved file integrity check failed.");
    itemHeaders.remove("X-Tamrel-View-Chunks");
    item.body = std::move(file);
  }

  // 3. Where the answer came from.
  double syncedAt = 0;
  if (auto found = item.metadata.find("syncedAt"); found != item.metadata.end())
    syncedAt = json::asNumber(found->value()).value_or(0);
  itemHeaders.set("X-Tamrel-View", "1");
  itemHeaders.set("X-Tamrel-Synced-At", syncedAtText(syncedAt));
  itemHeaders.set("X-Tamrel-Private-Online", item.online ? "true" : "false");

  // 4. A JSON answer never offers long polling, and offline it reads as a snapshot.
  std::optional<std::string> contentType = itemHeaders.value("Content-Type");
  if (contentType && contentType->starts_with("application/json")) {
    boost::json::value value = json::parse(responseTextOf(item.body));
    if (!value.is_object() && !value.is_array())
      throw Error(std::string(json::errorDomain), static_cast<long>(json::ErrorCode::syntax),
                  "The JSON answer is neither an object nor an array.");
    if (boost::json::object* object = value.if_object()) (*object)["waitSupported"] = false;
    if (!item.online) value = offlineSnapshot(value);
    std::string text = json::write(value);
    item.body = Bytes(text.begin(), text.end());
  }

  // 5. One byte range, "bytes=<first>-[<last>]".
  int status = 200;
  if (std::optional<std::string> range = headers.value("Range")) {
    std::string_view spec = *range;
    constexpr std::string_view unit = "bytes=";
    std::size_t dash = spec.find('-', unit.size());
    auto isDigits = [](std::string_view text) {
      return text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!spec.starts_with(unit) || dash == std::string_view::npos || dash == unit.size() ||
        !isDigits(spec.substr(unit.size(), dash - unit.size())) || !isDigits(spec.substr(dash + 1)))
      throw encryptionError("Invalid saved file range.");
    std::optional<std::int64_t> first = digitsValue(spec.substr(unit.size(), dash - unit.size()));
    if (!first) throw encryptionError("Invalid saved file range.");
    const std::int64_t total = static_cast<std::int64_t>(item.body.size());
    std::optional<std::int64_t> last;
    if (dash + 1 < spec.size()) last = digitsValue(spec.substr(dash + 1));
    std::int64_t end = std::min(last.value_or(total - 1), total - 1);
    if (end < *first) throw encryptionError("Saved file range is unavailable.");
    itemHeaders.set("Content-Range", "bytes " + std::to_string(*first) + "-" + std::to_string(end) +
                                         "/" + std::to_string(total));
    itemHeaders.set("Accept-Ranges", "bytes");
    item.body = Bytes(item.body.begin() + *first, item.body.begin() + end + 1);
    status = 206;
  }

  // 6. Never an answer for another account.
  ensureConnectionUnchanged(keys);

  // 7. An HTTP answer as the workspace would have given it.
  std::optional<URL> url =
      URL::parse(std::string(built_in::serviceOrigin) + std::string(prefix) + route);
  if (!url) throw url_error::make(url_error::badURL);
  HTTPResponse response;
  response.url = std::move(*url);
  response.statusCode = status;
  response.allHeaderFields = std::move(itemHeaders);
  co_return Reply{std::move(item.body), std::move(response)};
}

}  // namespace tamrel
