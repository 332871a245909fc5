#pragma once
// How TLSTestServer writes its answers, in a unit of its own: the HTTP serialisation over TLS is
// the costliest code of the kit to compile, and apart from the reading it builds in parallel.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {

// Writes `response` as the answer to a request of HTTP `version`: whole, or with chunked transfer
// coding when it has chunks (waiting its chunk interval between them). The answer to HEAD
// (`head`) announces the body's length but carries no body.
boost::asio::awaitable<boost::system::error_code> writeResponse(AcceptedStream& accepted,
                                                                ServerResponse& response,
                                                                unsigned version, bool keepAlive,
                                                                bool head);

}  // namespace tamrel
