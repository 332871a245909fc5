// The URL type over any text: a parsed URL parses again to itself and its parts read without
// fault; appending a path component keeps a valid URL whose decoded path gains exactly that
// component, and setting query items gives a URL whose items read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/url.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  fuzz::Input in(data, size);
  // The URL text first, then a path component and query items.
  const std::string_view text = fuzz::text(in.shortPiece());
  const auto url = URL::parse(text);
  if (!url) return 0;
  FUZZ_CHECK(url->absoluteString() == text);
  const auto again = URL::parse(url->absoluteString());
  FUZZ_CHECK(again && *again == *url);

  const std::string scheme = url->scheme();
  for (char c : scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  (void)url->host();
  (void)url->port();
  const std::string path = url->path();
  const std::string encodedPath = url->percentEncodedPath();
  FUZZ_CHECK(path.size() <= encodedPath.size());
  const auto query = url->percentEncodedQuery();
  const auto items = url->queryItems();
  FUZZ_CHECK(query.has_value() == items.has_value());

  // Appending a component to a URL with a host (the only kind the client builds on).
  const std::string_view component = fuzz::text(in.shortPiece());
  if (url->host()) {
    const URL appended = url->appendingPathComponent(component);
    const auto reparsed = URL::parse(appended.absoluteString());
    FUZZ_CHECK(reparsed && *reparsed == appended);
    std::string expected = path;
    if (expected.empty() || expected.back() != '/') expected += '/';
    expected += component;
    FUZZ_CHECK(appended.path() == expected);
    FUZZ_CHECK(appended.percentEncodedQuery() == query);
    FUZZ_CHECK(appended.host() == url->host());
  }

  // Up to 16 query items from the rest of the input: a name, then a value when the flag byte is
  // odd.
  std::vector<URLQueryItem> newItems;
  while (!in.empty() && newItems.size() < 16) {
    URLQueryItem item;
    item.name = std::string(fuzz::text(in.shortPiece()));
    if (in.byte() & 1) item.value = std::string(fuzz::text(in.shortPiece()));
    newItems.push_back(std::move(item));
  }
  const URL withItems = url->settingQueryItems(newItems);
  const auto reparsed = URL::parse(withItems.absoluteString());
  FUZZ_CHECK(reparsed && *reparsed == withItems);
  FUZZ_CHECK(withItems.percentEncodedPath() == encodedPath);
  const auto readBack = withItems.queryItems();
  FUZZ_CHECK(readBack.has_value());
  // One item with an empty name and no value writes the same empty query as no items at all.
  const bool ambiguous = newItems.size() == 1 && newItems[0].name.empty() && !newItems[0].value;
  if (!ambiguous) FUZZ_CHECK(*readBack == newItems);
  return 0;
}
