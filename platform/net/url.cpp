#include "platform/net/url.hpp"

#include "platform/net/port_number.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace tamrel {
namespace {

namespace urls = boost::urls;

urls::url_view view(const std::string& text) {
  // The text was validated when the URL was made.
  return urls::parse_uri_reference(text).value();
}

// Percent-decodes text that came out of a valid URL ("+" is not a space).
std::string decode(std::string_view encoded) {
  if (encoded.find('%') == std::string_view::npos) return std::string(encoded);
  auto pct = urls::make_pct_string_view(encoded);
  if (!pct) return std::string(encoded);
  return pct->decode();
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte that is neither unreserved nor one of `keep`.
std::string encode(std::string_view text, std::string_view keep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(static_cast<char>(c)) || keep.find(static_cast<char>(c)) != keep.npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Characters that may stand unencoded in a path (pchar and "/").
constexpr std::string_view pathKeep = "!$&'()*+,;=:@/";
// Characters that may stand unencoded in a query item's name or value: the query's own set
// without the item separators "&", "=" and "+".
constexpr std::string_view queryItemKeep = "!$'()*,;:@/?";

}  // namespace

template <typename View>
URL::URL(const View& parsed) : text_(parsed.buffer()) {
  const char* base = parsed.buffer().data();
  auto span = [base](std::string_view piece) {
    return Span{static_cast<std::uint32_t>(piece.data() - base),
                static_cast<std::uint32_t>(piece.size())};
  };
  if (parsed.has_scheme()) scheme_ = span(parsed.scheme());
  hasAuthority_ = parsed.has_authority();
  if (hasAuthority_) host_ = span(parsed.encoded_host_address());
  // Even an empty path has its place in the text (appendingPathComponent writes there).
  path_ = span(parsed.encoded_path());
  hasQuery_ = parsed.has_query();
  if (hasQuery_) query_ = span(parsed.encoded_query());
  if (parsed.has_port()) port_ = portNumber(parsed.port());
}

std::optional<URL> URL::parse(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  // After an authority the path is empty or begins with "/". The parser reads a host that begins
  // like an IPv4 address ("1.2.3.4.example", "1.2.3.4%00.example") as that address followed by
  // a path: such a URL would name another host than the one written.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return std::nullopt;
  }
  // A port above 65,535 makes the URL invalid; an empty one ("h:/") is no port.
  if (parsed->has_port() && !parsed->port().empty() && !portNumber(parsed->port())) {
    return std::nullopt;
  }
  return URL(*parsed);
}

std::string URL::scheme() const {
  std::string s(part(scheme_));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> URL::host() const {
  if (percentEncodedHost().empty()) return std::nullopt;
  return decode(part(host_));
}

std::optional<std::uint16_t> URL::port() const {
  return port_;
}

std::string URL::path() const {
  return decode(part(path_));
}

std::string URL::percentEncodedPath() const {
  return std::string(part(path_));
}

std::optional<std::string> URL::percentEncodedQuery() const {
  if (!hasQuery_) return std::nullopt;
  return std::string(part(query_));
}

std::optional<std::vector<URLQueryItem>> URL::queryItems() const {
  auto query = percentEncodedQuery();
  if (!query) return std::nullopt;
  std::vector<URLQueryItem> items;
  if (query->empty()) return items;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq == piece.npos) {
      items.push_back({decode(piece), std::nullopt});
    } else {
      items.push_back({decode(piece.substr(0, eq)), decode(piece.substr(eq + 1))});
    }
    if (amp == rest.npos) break;
    rest.remove_prefix(amp + 1);
  }
  return items;
}

URL URL::appendingPathComponent(std::string_view component) const {
  const std::string_view oldPath = part(path_);
  std::string path(oldPath);
  if (path.empty() || path.back() != '/') path += '/';
  path += encode(component, pathKeep);
  // The new path goes in place of the old one when the text then reads back with exactly that
  // path. Boost's set_encoded_path would write a lone "/" as "/./"; it is needed only where the
  // path alone would be misread (a path beginning "//" without an authority).
  std::string spliced =
      text_.substr(0, path_.at) + path + text_.substr(std::size_t(path_.at) + path_.size);
  if (auto parsed = urls::parse_uri_reference(spliced); parsed && parsed->encoded_path() == path)
    return URL(*parsed);
  urls::url u(view(text_));
  u.set_encoded_path(path);
  return URL(u);
}

URL URL::settingQueryItems(const std::vector<URLQueryItem>& items) const {
  std::string query;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (i > 0) query += '&';
    query += encode(item.name, queryItemKeep);
    if (item.value) {
      query += '=';
      query += encode(*item.value, queryItemKeep);
    }
  }
  urls::url u(view(text_));
  u.set_encoded_query(query);
  return URL(u);
}

}  // namespace tamrel
