#include "platform/net/curl_url_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/curl_reply.hpp"
#include "platform/net/download_file.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr long maximumRedirects = 16;

struct TransferResult {
  Bytes body;
  HTTPResponse response;
};
using Completion = asio::any_completion_handler<void(std::exception_ptr, TransferResult)>;

// The URL error of a failed curl transfer.
long urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return url_error::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return url_error::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return url_error::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return url_error::networkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
      return url_error::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return url_error::secureConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return url_error::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return url_error::badServerResponse;
    case CURLE_URL_MALFORMAT:
      return url_error::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return url_error::unsupportedURL;
    case CURLE_FILESIZE_EXCEEDED:
      return url_error::dataLengthExceedsMaximum;
    case CURLE_ABORTED_BY_CALLBACK:
      return url_error::cancelled;
    default:
      return url_error::unknown;
  }
}

// Writes "scheme://host:port" of `url`, in lower case, to `key` (a buffer kept between calls).
void writeHostKey(const URL& url, std::string& key) {
  key = url.scheme();
  key += "://";
  const std::string_view host = url.percentEncodedHost();
  if (host.find('%') == std::string_view::npos) {
    key += host;
  } else {
    key += url.host().value_or("");
  }
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  key += ':';
  key += std::to_string(url.port().value_or(key.starts_with("http:") ? 80 : 443));
}

// The requests of one scheme://host:port.
struct Host {
  int inFlight = 0;                   // handed to curl
  std::deque<std::uint64_t> waiting;  // waiting for a place, in order
};

// A socket that curl asked the loop to watch.
struct Socket {
  Socket(asio::io_context& loop, curl_socket_t fd, bool owned)
      : descriptor(loop, fd), fd(fd), owned(owned) {}

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  // Opened by our open-socket callback: closed by our close-socket callback. Other sockets
  // (the resolver's wake-up pipe) are only watched and handed back on CURL_POLL_REMOVE.
  bool owned;
  bool closed = false;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  // The loop's registration of the socket includes writability once it waited to write, and
  // every later wait re-reports it: a wasted wake-up per wait (each request) unless the socket
  // is registered afresh.
  bool registeredForWriting = false;
};

}  // namespace

struct Transfer;

// A curl easy handle, kept for later transfers once its transfer ended, with what its options were
// last set to: curl's callbacks get the handle, which names its transfer, so that most options
// need setting once per handle rather than once per transfer.
struct Handle {
  CURL* easy = nullptr;
  Transfer* transfer = nullptr;  // the transfer the handle carries now
  bool plainGET = false;         // its method options are those of a GET
  long noProgress = -1;          // CURLOPT_NOPROGRESS (-1: not set yet)
  const curl_slist* headers = nullptr;  // CURLOPT_HTTPHEADER
};

// One request, from the call until its completion is delivered; what curl hands over of the
// answer goes into its CurlReply part.
struct Transfer : CurlReply {
  std::uint64_t id = 0;
  std::unique_ptr<Handle> handle;  // while admitted
  CURL* easy = nullptr;            // the handle's
  URLRequest request;
  Host* host = nullptr;
  curl_slist* headers = nullptr;

  bool admitted = false;  // handed to curl (it has a place among the host's connections)
  // curl sends a request again by itself, on a fresh connection, when a reused connection ends
  // before any answer; a request that may not go twice (mayResendUnanswered) fails instead.
  bool resendable = false;
  bool awaitingAnswer = false;  // sent, and no answer (not even a header line) came since
  Clock::time_point resourceDeadline;
  Clock::time_point lastActivity;
  const Clock::time_point* actionTime = nullptr;  // the session's, for curl's callbacks
  Clock::duration idleLimit{};
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;

  // Kept in an optional and only ever move-constructed: Asio 1.81's any_completion_handler
  // recurses without end on move assignment.
  std::optional<Completion> handler;
  asio::cancellation_slot slot;

  const std::string& url() const { return request.url->absoluteString(); }
};

struct CurlURLSession::Impl : std::enable_shared_from_this<CurlURLSession::Impl> {
  Impl(asio::io_context& loop, URLSessionConfiguration config)
      : loop(loop), config(std::move(config)), curlTimer(loop), watchdog(loop) {}

  asio::io_context& loop;
  URLSessionConfiguration config;
  CURLM* multi = nullptr;
  curl_slist* connectTo = nullptr;
  curl_slist* noExpect = nullptr;  // just "Expect:", for bodies without headers of their own
  std::vector<X509*> trusted;
  // Both timers are re-armed only when a deadline comes earlier than the one they wait for, and
  // check on firing what is actually due: setting a timer is a system call, and curl moves its
  // timeout several times per request.
  asio::steady_timer curlTimer;
  std::optional<Clock::time_point> curlDue;  // when curl wants socket_action(CURL_SOCKET_TIMEOUT)
  std::optional<Clock::time_point> curlTimerAt;  // when curlTimer fires, if armed
  bool curlKickPosted = false;
  // While start() hands a new transfer to curl, curl's call for an action at once is left to
  // start() itself, which makes it as soon as curl returns instead of a turn of the loop later.
  bool starting = false;
  bool kickWanted = false;
  // Completions of transfers that ended while curl acted on a ready socket: the socket's handler
  // delivers them itself once curl has returned, a turn of the loop sooner than a post would.
  struct Finished {
    Completion handler;
    std::exception_ptr error;
    TransferResult result;
  };
  bool collecting = false;
  std::vector<Finished> finished;
  // When curl was last handed control: the time of the traffic its callbacks report (one clock
  // reading per action instead of one per header line and body piece).
  Clock::time_point actionTime;
  asio::steady_timer watchdog;  // the transfers' time-outs
  std::optional<Clock::time_point> watchdogAt;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<std::uint64_t, Transfer> transfers;  // in place: curl holds their address
  std::unordered_map<std::string, Host> hosts;
  std::string hostKey;  // the key of the latest request's host
  std::vector<std::unique_ptr<Handle>> spareHandles;
  std::uint64_t nextID = 1;

  void setUp();
  void shutDown();

  void start(Completion handler, asio::cancellation_slot slot, URLRequest&& request, int file);
  void admit(Transfer& t, Clock::time_point now);
  std::unique_ptr<Handle> makeHandle();
  void configure(Transfer& t);
  static void configureMethod(CURL* easy, const URLRequest& request);
  static Clock::time_point due(const Transfer& t);
  void watch(const Transfer& t);
  void onWatchdog();
  void fail(std::uint64_t id, long code);
  void finish(Transfer& t, CURLcode code);
  void deliver(Transfer& t, std::exception_ptr error, TransferResult result);
  void processMessages();

  void watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Socket>& s);
  void onReady(const std::shared_ptr<Socket>& s, int event);
  void onCurlTimer(long ms);
  void armCurlTimer(Clock::time_point at);
  void curlTimeout();
  void act(curl_socket_t fd, int event);

  // curl callbacks
  static int socketCallback(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int timerCallback(CURLM*, long ms, void* userp);
  static curl_socket_t openSocket(void* userp, curlsocktype, curl_sockaddr* address);
  static int closeSocket(void* userp, curl_socket_t fd);
  static CURLcode sslContext(CURL*, void* sslctx, void* userp);
  static size_t onBody(char* data, size_t size, size_t count, void* userp);
  static size_t onHeader(char* data, size_t size, size_t count, void* userp);
  static int beforeSending(void* userp, char*, char*, int, int);
  static int onProgress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
};

// --- set-up -------------------------------------------------------------------------------------

void CurlURLSession::Impl::setUp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (!config.additionalTrustedCertificatesPEM.empty()) {
    BIO* bio = BIO_new_mem_buf(config.additionalTrustedCertificatesPEM.data(),
                               static_cast<int>(config.additionalTrustedCertificatesPEM.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) trusted.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
    if (trusted.empty())
      throw std::invalid_argument("additionalTrustedCertificatesPEM holds no PEM certificate");
  }
  for (const auto& c : config.connectTo) {
    std::string entry =
        c.host + ":" + std::to_string(c.port) + ":127.0.0.1:" + std::to_string(c.loopbackPort);
    connectTo = curl_slist_append(connectTo, entry.c_str());
  }

  noExpect = curl_slist_append(nullptr, "Expect:");
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socketCallback);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timerCallback);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, config.httpMaximumConnectionsPerHost)));
}

void CurlURLSession::Impl::shutDown() {
  std::vector<std::uint64_t> ids;
  for (auto& entry : transfers) ids.push_back(entry.first);
  for (auto id : ids) fail(id, url_error::cancelled);
  for (auto& handle : spareHandles) curl_easy_cleanup(handle->easy);
  spareHandles.clear();
  // Closes the cached connections through closeSocket.
  if (multi) curl_multi_cleanup(multi);
  multi = nullptr;
  curl_slist_free_all(connectTo);
  connectTo = nullptr;
  curl_slist_free_all(noExpect);
  noExpect = nullptr;
  for (X509* cert : trusted) X509_free(cert);
  trusted.clear();
  curlTimer.cancel();
  watchdog.cancel();
  for (auto& [fd, s] : sockets) {
    s->closed = true;
    boost::system::error_code ec;
    if (s->owned) {
      s->descriptor.close(ec);
    } else {
      s->descriptor.release();
    }
  }
  sockets.clear();
}

// --- transfers ----------------------------------------------------------------------------------

void CurlURLSession::Impl::start(Completion handler, asio::cancellation_slot slot,
                                 URLRequest&& request, int file) {
  const std::uint64_t id = nextID++;
  Transfer& t = transfers.try_emplace(id).first->second;
  t.id = id;
  writeHostKey(*request.url, hostKey);
  auto host = hosts.find(hostKey);
  if (host == hosts.end()) host = hosts.try_emplace(hostKey).first;
  t.host = &host->second;
  t.actionTime = &actionTime;
  t.idleLimit = request.timeoutInterval.value_or(config.timeoutIntervalForRequest);
  const Clock::time_point now = Clock::now();
  t.resourceDeadline = now + config.timeoutIntervalForResource;
  t.request = std::move(request);
  t.resendable = mayResendUnanswered(t.request.httpMethod);
  t.cap = config.maximumReplyBytes;
  t.file = file;
  t.handler.emplace(std::move(handler));
  t.slot = slot;
  if (t.slot.is_connected()) {
    t.slot.assign([weak = weak_from_this(), id = t.id](asio::cancellation_type) {
      // Cancellation may be emitted from anywhere on the loop; act on it from a fresh handler so
      // curl is never re-entered.
      if (auto self = weak.lock()) {
        asio::post(self->loop, [weak, id] {
          if (auto self = weak.lock()) self->fail(id, url_error::cancelled);
        });
      }
    });
  }

  if (t.host->inFlight < std::max(1, config.httpMaximumConnectionsPerHost)) {
    starting = true;
    admit(t, now);
    starting = false;
    if (std::exchange(kickWanted, false)) curlTimeout();
  } else {
    t.host->waiting.push_back(t.id);
    watch(t);
  }
}

void CurlURLSession::Impl::admit(Transfer& t, Clock::time_point now) {
  ++t.host->inFlight;
  t.admitted = true;
  t.lastActivity = now;
  if (!spareHandles.empty()) {
    t.handle = std::move(spareHandles.back());
    spareHandles.pop_back();
  } else {
    t.handle = makeHandle();
  }
  if (!t.handle) {
    fail(t.id, url_error::unknown);
    return;
  }
  t.easy = t.handle->easy;
  t.handle->transfer = &t;
  configure(t);
  watch(t);
  CURLMcode rc = curl_multi_add_handle(multi, t.easy);
  if (rc != CURLM_OK) fail(t.id, url_error::unknown);
}

// A new handle with the options that are the same for every transfer of the session: handles are
// kept for later transfers without curl_easy_reset, which would free and reallocate curl's
// buffers every time.
std::unique_ptr<Handle> CurlURLSession::Impl::makeHandle() {
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  auto handle = std::make_unique<Handle>();
  handle->easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, handle.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, handle.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, handle.get());
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, handle.get());
  curl_easy_setopt(e, CURLOPT_PREREQDATA, handle.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Proxies come only from configuration, never from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system roots come from the CA bundle alone (no CA directory), which lets curl parse
  // the bundle once per session and keep the store, instead of once per connection.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (!trusted.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
  if (config.redirects == RedirectPolicy::follow) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, maximumRedirects);
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::beforeSending);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  return handle;
}

// The options of this transfer, where they differ from what the handle was last set to.
void CurlURLSession::Impl::configure(Transfer& t) {
  Handle& h = *t.handle;
  CURL* e = h.easy;
  const URLRequest& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, t.url().c_str());
  // The progress callback tells a body's upload as activity; answers are seen by the body and
  // header callbacks, so a request without a body goes without it (curl's progress meter costs
  // more than the callback).
  const long noProgress = r.httpBody ? 0L : 1L;
  if (std::exchange(h.noProgress, noProgress) != noProgress)
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, noProgress);

  const std::string& method = r.httpMethod;
  const bool plainGET = method == "GET" && !r.httpBody;
  if (!(plainGET && h.plainGET)) configureMethod(e, r);
  h.plainGET = plainGET;

  // Most requests carry no headers of their own: those with a body share one list, and the
  // others (which curl never makes wait for "100 Continue") need none.
  if (r.allHTTPHeaderFields.empty()) {
    const curl_slist* list = r.httpBody ? noExpect : nullptr;
    if (std::exchange(h.headers, list) != list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return;
  }
  // Header values were checked for CR, LF and NUL before the transfer began.
  bool expect = false;
  for (const auto& [name, value] : r.allHTTPHeaderFields.fields()) {
    expect = expect || headerNameEquals(name, "Expect");
    // "Name;" is curl's spelling of a header sent with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // Bodies go at once, without waiting for "100 Continue".
  if (!expect) t.headers = curl_slist_append(t.headers, "Expect:");
  h.headers = t.headers;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
}

// The method options of the request, those of an earlier transfer undone first.
void CurlURLSession::Impl::configureMethod(CURL* e, const URLRequest& r) {
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const std::string& method = r.httpMethod;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.httpBody || method == "POST") {
    static const char empty = 0;
    const char* data = r.httpBody && !r.httpBody->empty()
                           ? reinterpret_cast<const char*>(r.httpBody->data())
                           : &empty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r.httpBody ? r.httpBody->size() : 0));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// When a transfer times out unless something happens: the resource deadline always, and the
// inactivity limit once the transfer has a connection.
Clock::time_point CurlURLSession::Impl::due(const Transfer& t) {
  Clock::time_point at = t.resourceDeadline;
  if (t.admitted) at = std::min(at, t.lastActivity + t.idleLimit);
  return at;
}

// One watchdog timer serves every transfer. It is moved only when a transfer is due before it
// fires; activity just moves `lastActivity`, and the watchdog re-arms itself for the earliest
// deadline whenever it fires.
void CurlURLSession::Impl::watch(const Transfer& t) {
  Clock::time_point at = due(t);
  if (watchdogAt && *watchdogAt <= at) return;
  watchdogAt = at;
  watchdog.expires_at(at);
  watchdog.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onWatchdog();
  });
}

void CurlURLSession::Impl::onWatchdog() {
  watchdogAt.reset();
  auto now = Clock::now();
  std::vector<std::uint64_t> expired;
  for (auto& [id, t] : transfers)
    if (now >= due(t)) expired.push_back(id);
  for (auto id : expired) fail(id, url_error::timedOut);
  for (auto& [id, t] : transfers) watch(t);
}

void CurlURLSession::Impl::fail(std::uint64_t id, long code) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  Transfer& t = it->second;
  t.failure = code;
  if (!t.admitted) std::erase(t.host->waiting, id);
  finish(t, CURLE_ABORTED_BY_CALLBACK);
}

// Ends a transfer: takes it out of curl, frees its place (letting the next waiting request of
// its host in) and delivers its result.
void CurlURLSession::Impl::finish(Transfer& t, CURLcode code) {
  std::exception_ptr error;
  if (t.failure != 0) {
    error = std::make_exception_ptr(url_error::make(t.failure, t.url()));
  } else if (code != CURLE_OK) {
    error = std::make_exception_ptr(url_error::make(urlErrorCode(code), t.url()));
  }

  long status = 0;
  std::optional<URL> finalURL;  // after followed redirects
  if (!error) {
    long redirects = 0;
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0) {
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
      finalURL = effective ? URL::parse(effective) : std::nullopt;
    }
    if (status < 100 || (redirects > 0 && !finalURL))
      error = std::make_exception_ptr(url_error::make(url_error::badServerResponse, t.url()));
  }
  if (t.file >= 0) {
    if (::close(t.file) != 0 && !error)
      error = std::make_exception_ptr(url_error::make(url_error::cannotWriteToFile, t.url()));
    t.file = -1;
  }

  TransferResult result;
  if (!error) {
    // The request's URL is not needed any more.
    result.response.url = std::move(finalURL ? *finalURL : *t.request.url);
    result.response.statusCode = static_cast<int>(status);
    result.response.allHeaderFields = std::move(t.responseHeaders);
    result.body = std::move(t.body);
  }

  if (t.handle) {
    if (t.admitted) curl_multi_remove_handle(multi, t.easy);
    t.handle->transfer = nullptr;
    spareHandles.push_back(std::move(t.handle));
    t.easy = nullptr;
  }
  curl_slist_free_all(t.headers);
  t.headers = nullptr;

  Host& host = *t.host;
  if (t.admitted) --host.inFlight;
  deliver(t, error, std::move(result));
  transfers.erase(t.id);

  // A place is free: admit the next waiting requests of the host.
  while (host.inFlight < std::max(1, config.httpMaximumConnectionsPerHost) &&
         !host.waiting.empty()) {
    auto id = host.waiting.front();
    host.waiting.pop_front();
    if (auto it = transfers.find(id); it != transfers.end()) admit(it->second, Clock::now());
  }
}

// The awaiting task resumes from a fresh handler of the loop, never inside curl: the socket
// handler that made curl act, once curl has returned, or a handler posted for the purpose.
void CurlURLSession::Impl::deliver(Transfer& t, std::exception_ptr error, TransferResult result) {
  Completion h(std::move(*t.handler));
  t.handler.reset();
  t.slot.clear();
  if (collecting) {
    finished.push_back(Finished{std::move(h), error, std::move(result)});
    return;
  }
  asio::post(loop, [h = std::move(h), error, r = std::move(result)]() mutable {
    std::move(h)(error, std::move(r));
  });
}

void CurlURLSession::Impl::processMessages() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    Handle* h = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &h);
    if (h && h->transfer) finish(*h->transfer, m->data.result);
  }
}

// --- the loop's side of curl's sockets and timer -----------------------------------------------

void CurlURLSession::Impl::watch(curl_socket_t fd, int what) {
  auto it = sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == sockets.end()) return;
    auto s = it->second;
    s->wanted = 0;
    boost::system::error_code ec;
    if (s->owned) {
      s->descriptor.cancel(ec);
    } else {
      s->closed = true;
      s->descriptor.release();
      sockets.erase(it);
    }
    return;
  }
  if (it == sockets.end())
    it = sockets.emplace(fd, std::make_shared<Socket>(loop, fd, false)).first;
  Socket& s = *it->second;
  s.wanted = what;
  // Once curl no longer waits to write (a connection after its handshake, mostly), the socket is
  // registered afresh, without writability. A read wait in flight ends with operation_aborted
  // and its handler waits again.
  if (!(what & CURL_POLL_OUT) && s.registeredForWriting && !s.writing) {
    boost::system::error_code ec;
    s.descriptor.release();
    s.descriptor.assign(fd, ec);  // on failure the socket goes unwatched: its transfer times out
    s.registeredForWriting = false;
  }
  arm(it->second);
}

void CurlURLSession::Impl::arm(const std::shared_ptr<Socket>& s) {
  if (s->closed || !s->descriptor.is_open()) return;
  auto wait = [&](asio::posix::descriptor_base::wait_type type, bool& pending, int event) {
    pending = true;
    s->descriptor.async_wait(
        type, [weak = weak_from_this(), s, &pending, event](boost::system::error_code ec) {
          pending = false;
          if (s->closed) return;
          auto self = weak.lock();
          if (!self) return;
          // A wait for a direction curl no longer watches has nothing to tell it.
          const int watched = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
          if (!ec && (s->wanted & watched)) self->onReady(s, event);
          self->arm(s);
        });
  };
  if ((s->wanted & CURL_POLL_IN) && !s->reading)
    wait(asio::posix::descriptor_base::wait_read, s->reading, CURL_CSELECT_IN);
  if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
    s->registeredForWriting = true;
    wait(asio::posix::descriptor_base::wait_write, s->writing, CURL_CSELECT_OUT);
  }
}

// Called from the socket's own handler, a fresh handler of the loop: the transfers that ended
// are delivered here once curl has returned and the session's state is settled, and nothing of
// the session is touched after them (a resumed task may start requests or end the session; the
// handler holds the session's state alive).
void CurlURLSession::Impl::onReady(const std::shared_ptr<Socket>& s, int event) {
  collecting = true;
  act(s->fd, event);
  collecting = false;
  if (finished.empty()) return;
  std::vector<Finished> done = std::move(finished);
  finished.clear();
  for (Finished& f : done) std::move(f.handler)(f.error, std::move(f.result));
  // The buffer serves again (a vector's swap moves no element).
  done.clear();
  if (finished.empty()) finished.swap(done);
}

void CurlURLSession::Impl::act(curl_socket_t fd, int event) {
  actionTime = Clock::now();
  int running = 0;
  curl_multi_socket_action(multi, fd, event, &running);
  processMessages();
}

// curl's timer callback: -1 removes its timeout, 0 asks for socket_action as soon as possible,
// anything else for socket_action in that many milliseconds.
void CurlURLSession::Impl::onCurlTimer(long ms) {
  if (ms < 0) {
    curlDue.reset();
    return;
  }
  if (ms == 0) {
    curlDue.reset();
    if (starting) {
      kickWanted = true;
      return;
    }
    if (curlKickPosted) return;
    curlKickPosted = true;
    asio::post(loop, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->curlKickPosted = false;
      self->curlTimeout();
    });
    return;
  }
  curlDue = Clock::now() + std::chrono::milliseconds(ms);
  if (!curlTimerAt || *curlTimerAt > *curlDue) armCurlTimer(*curlDue);
}

void CurlURLSession::Impl::armCurlTimer(Clock::time_point at) {
  curlTimerAt = at;
  curlTimer.expires_at(at);
  curlTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->curlTimerAt.reset();
    if (self->curlDue && Clock::now() >= *self->curlDue) {
      self->curlDue.reset();
      self->curlTimeout();
    }
    if (self->curlDue && !self->curlTimerAt) self->armCurlTimer(*self->curlDue);
  });
}

void CurlURLSession::Impl::curlTimeout() {
  if (multi) act(CURL_SOCKET_TIMEOUT, 0);
}

int CurlURLSession::Impl::socketCallback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  static_cast<Impl*>(userp)->watch(fd, what);
  return 0;
}

int CurlURLSession::Impl::timerCallback(CURLM*, long ms, void* userp) {
  static_cast<Impl*>(userp)->onCurlTimer(ms);
  return 0;
}

curl_socket_t CurlURLSession::Impl::openSocket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Impl*>(userp);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
    // A descriptor number we still held for a socket curl closed behind our back.
    it->second->closed = true;
    it->second->descriptor.release();
    self->sockets.erase(it);
  }
  try {
    self->sockets.emplace(fd, std::make_shared<Socket>(self->loop, fd, true));
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlURLSession::Impl::closeSocket(void* userp, curl_socket_t fd) {
  auto* self = static_cast<Impl*>(userp);
  auto it = self->sockets.find(fd);
  if (it == self->sockets.end()) return ::close(fd);
  auto s = it->second;
  self->sockets.erase(it);
  s->closed = true;
  if (!s->descriptor.is_open()) return ::close(fd);
  boost::system::error_code ec;
  s->descriptor.close(ec);
  return ec ? -1 : 0;
}

CURLcode CurlURLSession::Impl::sslContext(CURL*, void* sslctx, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : self->trusted) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a certificate already in the store is not an error here
  return CURLE_OK;
}

// --- data callbacks (called by curl, on the loop) -----------------------------------------------

size_t CurlURLSession::Impl::onBody(char* data, size_t size, size_t count, void* userp) {
  auto& t = *static_cast<Handle*>(userp)->transfer;
  t.lastActivity = *t.actionTime;
  return t.takeBody(std::span<const char>(data, size * count), [&t] {
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return static_cast<std::int64_t>(length);
  });
}

size_t CurlURLSession::Impl::onHeader(char* data, size_t size, size_t count, void* userp) {
  auto& t = *static_cast<Handle*>(userp)->transfer;
  t.lastActivity = *t.actionTime;
  t.awaitingAnswer = false;
  t.takeHeaderLine(std::string_view(data, size * count));
  return size * count;
}

// Called each time curl is about to send the request: first, after each followed redirect (an
// answer came), and when it repeats the request because a reused connection died unanswered.
int CurlURLSession::Impl::beforeSending(void* userp, char*, char*, int, int) {
  auto& t = *static_cast<Handle*>(userp)->transfer;
  if (t.awaitingAnswer && !t.resendable) {
    t.failure = url_error::networkConnectionLost;
    return CURL_PREREQFUNC_ABORT;
  }
  t.awaitingAnswer = true;
  return CURL_PREREQFUNC_OK;
}

int CurlURLSession::Impl::onProgress(void* userp, curl_off_t, curl_off_t down, curl_off_t,
                                     curl_off_t up) {
  auto& t = *static_cast<Handle*>(userp)->transfer;
  if (down != t.lastDown || up != t.lastUp) {
    t.lastDown = down;
    t.lastUp = up;
    t.lastActivity = *t.actionTime;
  }
  return 0;
}

// --- the session --------------------------------------------------------------------------------

namespace {

// Asio reports a cancellation only to an operation in flight; a task cancelled before it asked
// for the transfer is told here.
void throwIfCancelled(const asio::cancellation_state& state, const URLRequest& request) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw url_error::make(url_error::cancelled, request.url->absoluteString());
}

// The transfer, as an operation to await at once: the session and the request are the awaiting
// coroutine's, and the request is moved into the transfer when it starts.
auto perform(CurlURLSession::Impl& impl, URLRequest& request, int file) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, TransferResult)>(
      [&impl, &request, file](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        impl.start(Completion(std::move(handler)), slot, std::move(request), file);
      },
      asio::use_awaitable);
}

}  // namespace

CurlURLSession::CurlURLSession(asio::io_context& loop, URLSessionConfiguration configuration)
    : impl_(std::make_shared<Impl>(loop, std::move(configuration))) {
  try {
    impl_->setUp();
  } catch (...) {
    impl_->shutDown();
    throw;
  }
}

CurlURLSession::CurlURLSession(URLSessionConfiguration configuration)
    : CurlURLSession(EventLoop::context(), std::move(configuration)) {}

CurlURLSession::~CurlURLSession() {
  impl_->shutDown();
}

const URLSessionConfiguration& CurlURLSession::configuration() const noexcept {
  return impl_->config;
}

asio::awaitable<std::pair<Bytes, HTTPResponse>> CurlURLSession::data(URLRequest request) {
  validateRequest(request);
  throwIfCancelled(co_await asio::this_coro::cancellation_state, request);
  auto impl = impl_;  // the session may be destroyed while the transfer runs
  TransferResult r = co_await perform(*impl, request, -1);
  co_return std::pair<Bytes, HTTPResponse>(std::move(r.body), std::move(r.response));
}

asio::awaitable<HTTPResponse> CurlURLSession::download(URLRequest request,
                                                       std::filesystem::path destination) {
  validateRequest(request);
  throwIfCancelled(co_await asio::this_coro::cancellation_state, request);
  int fd = openDownloadFile(destination, *request.url);
  std::exception_ptr failure;
  // Built outside the try block: GCC 12 destroys temporaries of a co_await expression inside a
  // try block twice.
  auto impl = impl_;
  auto transfer = perform(*impl, request, fd);
  try {
    TransferResult r = co_await std::move(transfer);
    co_return std::move(r.response);
  } catch (...) {
    failure = std::current_exception();
  }
  // The transfer closed the file; what it wrote is incomplete.
  std::error_code ec;
  std::filesystem::remove(destination, ec);
  std::rethrow_exception(failure);
}

}  // namespace tamrel
