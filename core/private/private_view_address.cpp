// Canonical private-view paths, their addresses, and the test for private-view routes.

#include "core/private/private_view_address.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/client/app_cipher.hpp"
#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/percent_encoding.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/text/unicode.hpp"

namespace tamrel {

const std::string_view privateViewPattern =
    "^(?:contexts/[A-Z0-9]{6}/(?:messages(?:/live)?|media|feedback|repairs|privacy|model|"
    "binary-lab|desktop/target|desktop/commands|files/[A-Za-z0-9_.-]{1,180}|projects/"
    "(?:native-)?[a-f0-9]{32}(?:/(?:export|revisions|dashboard-data))?|questions/[a-f0-9]{32}/"
    "design)|projects/(?:native-)?[a-f0-9]{32}|shared-projects/[a-f0-9]{32}(?:/(?:file|members|"
    "feedback|workflow|document|export|conversation|model|design|design-history|design-export|"
    "design-data|computer))?|files/[A-Za-z0-9_.-]{1,180}|notes/[A-Fa-f0-9-]{36}|tool-settings/"
    "[A-Z0-9]{6}|binding/(?:native-)?[a-f0-9]{32})$";

namespace {

constexpr std::size_t maximumRouteLength = 4096;

[[noreturn]] void invalidPath() {
  throw encryptionError("Invalid private view path.");
}
[[noreturn]] void invalidParameter() {
  throw encryptionError("Invalid private view parameter.");
}

// A query name or value as form data: "+" is a space, then percent escapes are resolved as UTF-8.
std::string formDecoded(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  std::optional<std::string> decoded = percentDecode(spaced);
  if (!decoded) invalidParameter();
  return std::move(*decoded);
}

bool isViewConversationCode(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// "contexts/<code>/messages" exactly: the route that gets the default limit.
bool isMessageHistoryRoute(std::string_view part) {
  constexpr std::string_view head = "contexts/";
  constexpr std::string_view tail = "/messages";
  return part.size() == head.size() + 6 + tail.size() && part.starts_with(head) &&
         part.ends_with(tail) && isViewConversationCode(part.substr(head.size(), 6));
}

struct Pair {
  std::string name;
  std::string value;
  std::string sortKey;  // the name in NFC
};

}  // namespace

std::string canonicalPrivateViewPath(std::string_view route) {
  // 1. The mobile prefix is dropped.
  if (route.starts_with(DirectWorkspaceTransport::prefix))
    route.remove_prefix(DirectWorkspaceTransport::prefix.size());

  // 2. Length and the split at "?". Text that is not UTF-8 has no characters to count.
  if (!isValidUTF8(route) || characterCount(route) > maximumRouteLength) invalidPath();
  std::size_t question = route.find('?');
  std::string_view part = route.substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) {
    query = route.substr(question + 1);
    if (query->find('?') != std::string_view::npos) invalidPath();
  }

  // 3. The route part is used as it stands, so nothing in it may read differently to the
  // service: no escapes, no dot segments, no scheme-like colon; and nothing anywhere that ends or
  // splits a request line.
  if (part.starts_with('/') || part.find('%') != part.npos || part.find("..") != part.npos ||
      part.find(':') != part.npos)
    invalidPath();
  if (route.find_first_of(std::string_view("#\\\n\r\0", 5)) != std::string_view::npos)
    invalidPath();

  // 4. Names that never change what the view holds.
  std::vector<std::string_view> ignored = {"since", "wait", "signal", "delta"};
  if (part.ends_with("/messages/live")) ignored.push_back("after");
  if (part.starts_with("shared-projects/") && part.ends_with("/conversation"))
    ignored.push_back("limit");

  // 5. The pairs, in order; every name counts once, ignored and dropped ones included.
  std::vector<Pair> retained;
  std::vector<std::string> seen;
  if (query && !query->empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = query->find('&', start);
      std::string_view piece =
          query->substr(start, end == std::string_view::npos ? end : end - start);
      std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) invalidParameter();
      std::string name = formDecoded(piece.substr(0, equals));
      std::string value = formDecoded(piece.substr(equals + 1));
      std::string key = text::toNFC(name);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) invalidParameter();
      seen.push_back(key);
      bool drop = std::find(ignored.begin(), ignored.end(), name) != ignored.end() ||
                  ((name == "query" || name == "id") && value.empty()) ||
                  (name == "offset" && value == "0");
      if (!drop) retained.push_back({std::move(name), std::move(value), std::move(key)});
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // 6. The history route's default page size is written out.
  if (isMessageHistoryRoute(part) && std::none_of(retained.begin(), retained.end(),
                                                  [](const Pair& p) { return p.name == "limit"; }))
    retained.push_back({"limit", "40", "limit"});

  // 7. Names in order of their scalars (NFC): byte order of the NFC forms' UTF-8.
  std::sort(retained.begin(), retained.end(),
            [](const Pair& a, const Pair& b) { return a.sortKey < b.sortKey; });

  // 8, 9. One encoding for every name and value.
  std::string canonical(part);
  for (std::size_t i = 0; i < retained.size(); ++i) {
    canonical += i == 0 ? '?' : '&';
    canonical += percentEncoded(retained[i].name);
    canonical += '=';
    canonical += percentEncoded(retained[i].value);
  }
  return canonical;
}

std::string privateViewAddress(std::string_view route, const EncryptedCredentials& keys) {
  // 1. Views belong to an account.
  if (!keys.accountID) throw encryptionError("Sign in first.");

  // 2. X25519 of the device's private key and the server's public key.
  crypto::SecureBytes privateRaw;
  {
    AppCipher::Bytes raw = AppCipher::keyData(keys.privateKey);
    privateRaw.assign(raw.begin(), raw.end());
    crypto::cleanse(raw.data(), raw.size());
  }
  AppCipher::Bytes serverRaw = AppCipher::keyData(keys.serverKey);
  crypto::X25519PrivateKey deviceKey = crypto::X25519PrivateKey::fromRaw(privateRaw);
  crypto::X25519PublicKey serverKey = crypto::X25519PublicKey::fromRaw(serverRaw);
  crypto::SecureBytes shared = deviceKey.sharedSecret(serverKey);

  // 3. key = HKDF-SHA256(shared, salt "", label || account || "/" || device, 32).
  std::string info(built_in::privateViewAddressLabel);
  info += *keys.accountID;
  info += '/';
  info += keys.device;
  crypto::SecureBytes key = crypto::hkdf(
      shared, {}, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
      32);

  // 4. The canonical path (its errors only once the key exists).
  std::string canonical = canonicalPrivateViewPath(route);

  // 5. address = hex(HMAC-SHA256(key, canonical)).
  crypto::Bytes code = crypto::hmacSha256(
      key,
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  return DirectWorkspaceTransport::hexDigits(code);
}

bool isPrivateViewPath(std::string_view route) noexcept {
  try {
    std::string canonical = canonicalPrivateViewPath(route);
    std::string_view part = std::string_view(canonical).substr(0, canonical.find('?'));
    if (std::find(privateViewRoutes.begin(), privateViewRoutes.end(), part) !=
        privateViewRoutes.end())
      return true;
    static const std::regex pattern(privateViewPattern.begin(), privateViewPattern.end(),
                                    std::regex::ECMAScript | std::regex::optimize);
    return std::regex_search(part.begin(), part.end(), pattern);
  } catch (...) {
    // A route that does not canonicalise is not a private view.
    return false;
  }
}

}  // namespace tamrel
