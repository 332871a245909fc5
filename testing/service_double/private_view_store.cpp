/*
 * Stores private views sealed per device, at an address derived from the server key and the
 * device's key pair, and answers their GET route. put derives the address and seals the frame at
 * once, so a stored reply is fixed from that moment. renderOnRead instead keeps a callback; its
 * result is sealed at read time, served through the same checks, and then dropped. All state lives
 * in one shared State that the route holds weakly, so requests after the store is destroyed get
 * 503. putFile and putHistory build on put, storing several views plus a manifest or index that
 * names them.
 */
#include "testing/service_double/private_view_store.hpp"

#include <cstring>

#include <boost/asio/awaitable.hpp>

#include "core/client/built_in.hpp"
#include "platform/clock/clock.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/text/unicode.hpp"
#include "testing/service_double/service_double.hpp"

namespace tamrel {

namespace asio = boost::asio;
using crypto::ByteView;

namespace {

constexpr std::string_view viewsBase = "/v1/private/views/";
constexpr std::size_t fileChunk = 4'194'304;

ByteView viewBytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

ServerResponse viewFailure(unsigned status, std::string_view message) {
  ServerResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = json::write(boost::json::object{{"error", message}});
  return response;
}

}  // namespace

struct PrivateViewStore::State {
  // The owning device's name is kept beside the view, so a token of another device that reaches
  // the right address still answers 404.
  struct Entry {
    std::string device;
    StoredView view;
    std::string sealed;
  };

  crypto::X25519PrivateKey serverKey =
      crypto::X25519PrivateKey::fromRaw(*base64Decode(serviceDoublePrivateKey));
  std::function<std::optional<std::string>(std::string_view)> sessionDevice;
  std::function<void(const ServerRequest&)> hook;
  std::map<std::string, Entry> views;  // by address
  // The whole device is kept, because sealing a rendered view at read time needs its public key
  // and account.
  struct RenderedEntry {
    ServiceDevice device;
    std::string path;
    Render render;
  };
  std::map<std::string, RenderedEntry> rendered;  // by address
  std::vector<std::string> reads;

  // Both ends of the X25519 agreement derive the same secret, so the device can compute this
  // address from the server's public key. The HMAC-SHA256 of the path, hex-encoded, gives 64
  // characters.
  std::string address(const ServiceDevice& device, std::string_view path) const {
    // key = HKDF-SHA256(X25519(server, device), "", label || account || "/" || device)
    auto devicePublic = crypto::X25519PublicKey::fromRaw(*base64Decode(device.publicKey.value()));
    crypto::SecureBytes shared = serverKey.sharedSecret(devicePublic);
    std::string info(built_in::privateViewAddressLabel);
    info += device.accountID.value();
    info += '/';
    info += device.device;
    crypto::SecureBytes key = crypto::hkdf(shared, {}, viewBytesOf(info), 32);
    return hexEncode(crypto::hmacSha256(key, viewBytesOf(path)));
  }

  // Frame (4-byte length, metadata JSON, body) sealed in auth mode to the device's key.
  std::string seal(const ServiceDevice& device, const std::string& id, const StoredView& view) {
    boost::json::object metadata;
    metadata["version"] = 1;
    metadata["owner"] = device.accountID.value();
    metadata["device"] = device.device;
    metadata["id"] = id;
    metadata["path"] = view.path;
    metadata["revision"] = view.revision;
    // syncedAt defaults to the time of sealing: the put, or the read for a rendered view.
    metadata["syncedAt"] = view.syncedAt.value_or(clock::now());
    boost::json::object headers;
    for (const auto& [name, value] : view.headers) headers[name] = value;
    metadata["headers"] = std::move(headers);
    std::vector<std::uint8_t> body(view.body.begin(), view.body.end());
    // bodySize records the uncompressed size before body is replaced by its deflate-raw form.
    if (view.compress) {
      metadata["bodyEncoding"] = "deflate-raw";
      metadata["bodySize"] = body.size();
      body = compression::deflateRaw(body);
    }
    // The changes are applied last, so they can overwrite or remove any field set above, including
    // version, bodyEncoding and bodySize.
    for (const auto& [key, value] : view.metadataChanges) {
      if (value.is_null())
        metadata.erase(key);
      else
        metadata[key] = value;
    }
    std::string text = json::write(metadata);
    crypto::Bytes frame(4 + text.size() + body.size());
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    // The length is big-endian: a 300-byte metadata text gives the bytes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[i] = std::uint8_t(length >> (24 - 8 * i));
    std::memcpy(frame.data() + 4, text.data(), text.size());
    // The copy is skipped for an empty body, whose data() may be null.
    if (!body.empty()) std::memcpy(frame.data() + 4 + text.size(), body.data(), body.size());

    std::string infoText(built_in::envelopeInfoLabel);
    // The info binds the device name and the view's address and is passed again to sealInto, so
    // the reply opens only under that same device and id.
    infoText += "private-view-response/" + device.device + "/" + id;
    auto deviceKey = crypto::X25519PublicKey::fromRaw(*base64Decode(device.publicKey.value()));
    auto sender = crypto::hpke::Sender::auth(crypto::hpke::x25519Sha256AesGcm256, deviceKey,
                                             viewBytesOf(infoText), serverKey);
    // The layout is a 32-byte encapsulated key, then the frame's ciphertext plus a 16-byte tag; a
    // 100-byte frame gives 148 bytes.
    std::string sealed(32 + frame.size() + 16, '\0');
    std::memcpy(sealed.data(), sender.encapsulatedKey().data(), 32);
    sender.sealInto(frame, viewBytesOf(infoText),
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(sealed.data()) + 32,
                                            frame.size() + 16));
    // Cutting or padding happens after sealing, so a smaller replySize removes tag or ciphertext
    // bytes.
    if (view.replySize) sealed.resize(*view.replySize, '\0');
    return sealed;
  }

  ServerResponse get(const ServerRequest& request) {
    // The hook runs before the lookup, so changes it makes to the store are seen by this request.
    if (hook) hook(request);
    std::string address = request.path.substr(viewsBase.size());
    auto found = views.find(address);
    // Every read is recorded, even one later refused for its token.
    reads.push_back(found == views.end() ? "?" + address : found->second.view.path);
    std::optional<std::string> bearer = request.headers.value("Authorization");
    std::optional<std::string> device;
    if (bearer && bearer->starts_with("Bearer ")) device = sessionDevice(bearer->substr(7));
    if (!device) return viewFailure(401, "Not authorised");
    if (found == views.end() || found->second.device != *device)
      return viewFailure(404, "Not synced");
    const StoredView& view = found->second.view;
    // A scripted status is returned only after the token and ownership checks pass.
    if (view.status != 200) return viewFailure(view.status, "Scripted failure");
    ServerResponse response;
    response.headers.set("Content-Type", view.contentType);
    response.headers.set("X-Tamrel-Private-Online",
                         view.onlineHeader.value_or(view.online ? "true" : "false"));
    if (view.checkedAt) response.headers.set("X-Tamrel-View-Checked-At", *view.checkedAt);
    response.body = found->second.sealed;
    return response;
  }
};

PrivateViewStore::PrivateViewStore(
    TLSTestServer& server,
    std::function<std::optional<std::string>(std::string_view)> sessionDevice)
    : state_(std::make_shared<State>()) {
  state_->sessionDevice = std::move(sessionDevice);
  std::weak_ptr<State> weak = state_;
  server.routePrefix("GET", std::string(viewsBase),
                     [weak](ServerRequest request) -> asio::awaitable<ServerResponse> {
                       auto self = weak.lock();
                       if (!self) co_return viewFailure(503, "Stopped");
                       std::string address = request.path.substr(viewsBase.size());
                       auto found = self->rendered.find(address);
                       // A stored view wins over a renderer at the same address, and an address
                       // with no renderer goes to get, which answers 404 when nothing is stored.
                       if (found == self->rendered.end() || self->views.contains(address))
                         co_return self->get(request);
                       // The entry is copied, because the map entry may be replaced while render
                       // is awaited.
                       State::RenderedEntry entry = found->second;
                       std::optional<StoredView> made = co_await entry.render(entry.path);
                       self = weak.lock();
                       if (!self) co_return viewFailure(503, "Stopped");
                       // When render gives nothing, get answers 404 unless a view was stored at
                       // this address in the meantime.
                       if (!made) co_return self->get(request);
                       made->path = entry.path;
                       std::string sealed = self->seal(entry.device, address, *made);
                       // The rendered view is stored just long enough for get to apply its usual
                       // token and ownership checks, then erased so the next read renders afresh.
                       self->views[address] = State::Entry{entry.device.device, *made, sealed};
                       ServerResponse response = self->get(request);
                       self->views.erase(address);
                       co_return response;
                     });
}

PrivateViewStore::~PrivateViewStore() = default;

std::string PrivateViewStore::address(const ServiceDevice& device, std::string_view path) const {
  return state_->address(device, path);
}

std::string PrivateViewStore::put(const ServiceDevice& device, StoredView view) {
  // The address also serves as the frame's id, and putting the same path again overwrites that
  // address.
  std::string id = state_->address(device, view.path);
  std::string sealed = state_->seal(device, id, view);
  state_->views[id] = State::Entry{device.device, std::move(view), std::move(sealed)};
  return id;
}

void PrivateViewStore::renderOnRead(const ServiceDevice& device, std::string path, Render render) {
  std::string id = state_->address(device, path);
  state_->rendered[id] = State::RenderedEntry{device, std::move(path), std::move(render)};
}

void PrivateViewStore::remove(const ServiceDevice& device, std::string_view path) {
  // Only a stored view is removed; a renderer for the same path stays.
  state_->views.erase(state_->address(device, path));
}

boost::json::object PrivateViewStore::putFile(const ServiceDevice& device, StoredView manifest,
                                              std::span<const std::uint8_t> file) {
  // Chunks are addressed by the file's hash, so equal files put for one device share their chunk
  // views.
  std::string sha = hexEncode(crypto::sha256(file));
  boost::json::array chunks;
  // An empty file gives no chunks. Example: 10,000,000 bytes gives chunks 0 and 1 of 4,194,304
  // bytes and chunk 2 of 1,611,392.
  for (std::size_t at = 0, index = 0; at < file.size(); at += fileChunk, ++index) {
    StoredView chunk;
    chunk.path = "chunk/" + sha + "/" + std::to_string(index);
    chunk.headers = {{"Content-Type", "application/octet-stream"}};
    std::span<const std::uint8_t> piece = file.subspan(at, std::min(fileChunk, file.size() - at));
    chunk.body.assign(reinterpret_cast<const char*>(piece.data()), piece.size());
    chunks.push_back(
        boost::json::object{{"path", chunk.path}, {"id", put(device, std::move(chunk))}});
  }
  boost::json::object object{{"size", file.size()}, {"sha256", sha}, {"chunks", std::move(chunks)}};
  manifest.body = json::write(object);
  // This header overrides any value the caller set for it; the other manifest headers stay.
  manifest.headers.insert_or_assign("X-Tamrel-View-Chunks", std::string("1"));
  put(device, std::move(manifest));
  return object;
}

void PrivateViewStore::putHistory(const ServiceDevice& device, std::string_view code,
                                  const std::vector<StoredHistoryPage>& pages) {
  boost::json::array index;
  for (const StoredHistoryPage& page : pages) {
    // Transient messages, and messages without both a string id and a numeric created, are not
    // counted.
    std::optional<std::pair<double, std::string>> oldest;  // by the id's NFC form
    std::string oldestID;
    for (const boost::json::value& value : page.messages) {
      const boost::json::object* message = json::asObject(value);
      if (!message || (message->contains("transient") && message->at("transient") == true))
        continue;
      auto id = message->find("id");
      auto created = message->find("created");
      if (id == message->end() || created == message->end()) continue;
      auto idText = json::asString(id->value());
      auto when = json::asNumber(created->value());
      if (!idText || !when) continue;
      // The history's order: by "created", then by the id's NFC form (Unicode canonical order).
      std::pair<double, std::string> key{*when, text::toNFC(*idText)};
      // The strict comparison keeps the first of equal keys; oldestID keeps the id as given, while
      // the comparison uses its NFC form.
      if (!oldest || key < *oldest) {
        oldest = std::move(key);
        oldestID = *idText;
      }
    }
    boost::json::array first;
    if (page.first) {
      first = *page.first;
    } else {
      // A page with no counted message gets [0, ""] as first.
      first.emplace_back(oldest ? oldest->first : 0.0);
      first.emplace_back(oldestID);
    }
    index.push_back(boost::json::object{{"path", page.path}, {"first", std::move(first)}});

    // Any messages member in extra is replaced by page.messages.
    boost::json::object body = page.extra;
    body["messages"] = page.messages;
    StoredView view;
    view.path = page.path;
    view.body = json::write(body);
    put(device, std::move(view));
  }
  // The index is put after the pages it lists, in the given order.
  StoredView view;
  view.path = "history-index/" + std::string(code);
  view.body = json::write(boost::json::object{{"pages", std::move(index)}});
  put(device, std::move(view));
}

void PrivateViewStore::onRequest(std::function<void(const ServerRequest&)> hook) {
  state_->hook = std::move(hook);
}

// A copy is returned, so reads made later do not change it.
std::vector<std::string> PrivateViewStore::reads() const {
  return state_->reads;
}

}  // namespace tamrel
