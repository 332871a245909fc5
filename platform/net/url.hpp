#pragma once
// URLs as the networking code reads them: the text as parsed, its host, its percent-decoded path
// and its query items, plus the two ways the client builds URLs (appending a path component and
// setting query items). Parsing is RFC 3986 (absolute URLs and relative references).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// One item of a URL query: "name=value", or "name" alone (no value).
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const URLQueryItem&) const = default;
};

class URL {
 public:
  // The empty URL (the empty relative reference).
  URL() = default;
  // The URL of `text`, or none when the text is not a valid URL or relative reference.
  static std::optional<URL> parse(std::string_view text);

  // The URL's text, percent-encoded, as parsed or built.
  const std::string& absoluteString() const noexcept { return text_; }
  // The scheme in lower case; empty for a relative reference.
  std::string scheme() const;
  // The host, percent-decoded, without the brackets of an IPv6 literal; none when the URL has no
  // authority or an empty host.
  std::optional<std::string> host() const;
  // The host as written (percent-encoded, without an IPv6 literal's brackets); empty when the URL
  // has no host.
  std::string_view percentEncodedHost() const noexcept {
    return hasAuthority_ ? part(host_) : std::string_view();
  }
  // The port written in the URL, if any.
  std::optional<std::uint16_t> port() const;
  // The path, percent-decoded; a trailing "/" is kept.
  std::string path() const;
  // The path as written (percent-encoded).
  std::string percentEncodedPath() const;
  // The query as written (percent-encoded, without "?"); none when the URL has no "?".
  std::optional<std::string> percentEncodedQuery() const;
  // The query split at every "&", each piece into name and value at its first "=", both
  // percent-decoded; "+" stays "+". An item without "=" has no value. None without a query;
  // an empty query has no items.
  std::optional<std::vector<URLQueryItem>> queryItems() const;

  // This URL with `component` appended to its path after a "/" (unless the path already ends in
  // one). The component is taken as plain text: every character that may not stand in a path
  // ("?", "#", "%", space, ...) is percent-encoded; "/" stays a separator. Query and fragment are
  // kept.
  URL appendingPathComponent(std::string_view component) const;
  // This URL with its query replaced by `items`, each name and value percent-encoded so that the
  // items read back unchanged ("&", "=", "+" and "#" inside them are encoded too).
  URL settingQueryItems(const std::vector<URLQueryItem>& items) const;

  bool operator==(const URL& other) const noexcept { return text_ == other.text_; }

 private:
  // Where a part lies in the text.
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };

  // The URL that `parsed` (a Boost.URL view or url) holds.
  template <typename View>
  explicit URL(const View& parsed);
  std::string_view part(Span span) const noexcept { return {text_.data() + span.at, span.size}; }

  std::string text_;
  // The parts, found once when the URL was made: URLs are read far more often than made.
  Span scheme_;
  Span host_;  // the encoded host address, without an IPv6 literal's brackets
  Span path_;
  Span query_;
  bool hasAuthority_ = false;
  bool hasQuery_ = false;
  std::optional<std::uint16_t> port_;
};

}  // namespace tamrel
