// The lab link's URL check over any text. An accepted text comes back unchanged and, read by the
// URL type on its own, is a "wss" URL whose host ends with the tunnel domain and has a name in
// front of it, whose path is exactly the lab path, with no query and no user part. A refusal is
// the URL error badURL.

#include <cstddef>
#include <cstdint>
#include <string>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/url.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string checked;
  try {
    checked = checkedLabServerURL(text);
  } catch (const Error& error) {
    FUZZ_CHECK(url_error::is(error, url_error::badURL));
    return 0;
  }
  FUZZ_CHECK(checked == text);
  FUZZ_CHECK(text.starts_with("wss://"));
  const auto url = URL::parse(text);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(url->scheme() == "wss");
  FUZZ_CHECK(url->percentEncodedPath() == LabServerTransport::path);
  FUZZ_CHECK(!url->percentEncodedQuery().has_value());
  const auto host = url->host();
  FUZZ_CHECK(host.has_value());
  FUZZ_CHECK(host->size() > labTunnelDomainSuffix.size());
  FUZZ_CHECK(host->ends_with(labTunnelDomainSuffix));
  FUZZ_CHECK(host->front() != '.');
  // No user part: nothing between "//" and the path holds an "@".
  const std::string_view authority = text.substr(6, text.find('/', 6) - 6);
  FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  return 0;
}
