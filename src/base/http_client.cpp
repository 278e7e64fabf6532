/*
 * Runs blocking HTTP requests through libcurl, with the answer either collected in memory or
 * handed piece by piece to the caller's handlers. Each request gets its own EasyHandle and
 * Transfer on the stack: configure() sets the options and registers the callbacks, then perform()
 * runs the transfer and turns its outcome into a response or an error sentence. A callback can
 * only tell libcurl to abort, so it leaves the reason in the Transfer, and perform() looks there
 * before it looks at libcurl's own code. Requests of one client share just its options and the
 * libcurl table.
 */
#include "base/http_client.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/curl_library.h"
#include "base/text.h"

namespace rorer_edazuri::base {

struct HttpClient::Impl {
  HttpClientOptions options;
  const CurlLibrary* curl = nullptr;
};

namespace {

// The state of one request. libcurl holds its address for the callbacks, so it must stay in place
// until easy_perform returns.
struct Transfer {
  HttpResponse response;
  // 0 means no limit; stream() leaves it so.
  std::size_t limit = 0;
  bool too_large = false;
  // Streaming: the handlers, whether the head was handed over, and the handlers' own error.
  const HttpStreamHandlers* stream = nullptr;
  bool head_delivered = false;
  std::optional<Error> stream_error;
  // Stall watch: when data last arrived and how much had arrived then.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // Starting at 0, the first report without data is no progress, so the time spent connecting
  // counts towards the stall limit too.
  curl_off_t last_received = 0;
  std::chrono::nanoseconds stall_limit{0};
  bool stalled = false;
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
};

// Hands the head to the stream handlers once, when the final answer's first piece arrives.
bool deliver_head(Transfer& transfer) {
  if (transfer.head_delivered) return true;
  // Set before the handler runs, so a handler that fails is not called a second time.
  transfer.head_delivered = true;
  // Read here because perform() reads the status only after the whole body has passed, too late
  // for on_head.
  transfer.lib->easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  if (!transfer.stream->on_head) return true;
  auto status = transfer.stream->on_head(transfer.response.status, transfer.response.headers);
  if (!status) transfer.stream_error = std::move(status).take_error();
  return status.ok();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->stream != nullptr) {
    if (!deliver_head(*transfer)) return 0;
    auto status = transfer->stream->on_piece(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), bytes));
    if (!status) {
      transfer->stream_error = std::move(status).take_error();
      return 0;  // aborts the transfer
    }
    return bytes;
  }
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, a piece of 2 is kept and a piece of 3 aborts.
  if (transfer->limit > 0 && transfer->response.body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (starts_with_ignore_ascii_case(line, "HTTP/")) {
    transfer->response.headers.clear();  // a new answer (e.g. after 100 Continue) starts afresh
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are stored in lower case because HttpResponse::header() compares them exactly. The
    // split is at the first colon: "Host: a:80" gives "host" and "a:80".
    transfer->response.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  // Lines without a colon, such as the blank one that ends the headers, are reported as consumed
  // too; any other count would make libcurl fail the transfer.
  return size * count;
}

// libcurl calls this about once a second even while nothing arrives, which is what the stall
// watch needs.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  // Only received bytes restart the watch; bytes sent do not.
  if (received != transfer->last_received) {
    transfer->last_received = received;
    transfer->last_progress = now;
    return 0;
  }
  // With a limit of 5 s and data last seen at 10 s, a call at 14 s lets the transfer go on and one
  // at 15 s ends it.
  if (now - transfer->last_progress >= transfer->stall_limit) {
    transfer->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Every descriptor of the shell is close-on-exec from its creation: WebKit starts its processes
// from another thread at any time and they keep whatever is not. libcurl makes its sockets
// without the flag.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Owns the libcurl handle and the two lists. libcurl keeps pointers to the lists rather than
// copies, so they are freed here, after the transfer; copying is deleted because two owners would
// free them twice.
struct EasyHandle {
  explicit EasyHandle(const CurlLibrary& library) : lib(library), curl(library.easy_init()) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    // Accepts null, so a list that was never filled needs no check.
    lib.slist_free_all(headers);
    lib.slist_free_all(connect_to);
    if (curl) lib.easy_cleanup(curl);
  }
  const CurlLibrary& lib;
  CURL* curl;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
};

// Rounds up so that a short limit never becomes 0, which libcurl takes as no limit or its default:
// 300 microseconds gives 1 ms, and 1.5 ms gives 2.
long whole_millis(std::chrono::nanoseconds limit) {
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
}

// libcurl copies the string options but not the request body, so `request` and `transfer` must
// both outlive easy_perform.
void configure(EasyHandle& easy, const HttpClientOptions& o, const HttpRequest& request, Transfer& transfer) {
  CURL* c = easy.curl;
  transfer.lib = &easy.lib;
  transfer.curl = c;
  auto setopt = easy.lib.easy_setopt;
  auto append_header = easy.lib.slist_append;
  setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  setopt(c, CURLOPT_NOSIGNAL, 1L);
  setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
  setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  setopt(c, CURLOPT_WRITEDATA, &transfer);
  setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  setopt(c, CURLOPT_HEADERDATA, &transfer);
  setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  // 0 leaves libcurl's own redirect limit in place; it does not forbid redirects.
  if (o.max_redirects > 0) setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  // When both flags are set, https_only wins. The first address and the redirect targets are
  // separate options, so both are restricted.
  if (o.https_only) {
    setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else if (o.web_only) {
    setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!o.use_environment_proxy) {
    // An empty proxy and a "*" no-proxy list keep libcurl from reading the proxy variables.
    setopt(c, CURLOPT_PROXY, "");
    setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (!o.keep_idle_connections) {
    setopt(c, CURLOPT_FORBID_REUSE, 1L);
    setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  // A timeout of 0 leaves its option unset, and libcurl's default applies.
  if (o.timeout.count() > 0) setopt(c, CURLOPT_TIMEOUT_MS, whole_millis(o.timeout));
  if (o.connect_timeout.count() > 0) setopt(c, CURLOPT_CONNECTTIMEOUT_MS, whole_millis(o.connect_timeout));
  if (o.stall_timeout.count() > 0) {
    transfer.stall_limit = o.stall_timeout;
    // libcurl calls the progress function only when NOPROGRESS is off.
    setopt(c, CURLOPT_NOPROGRESS, 0L);
    setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  if (o.ca_file) setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());

  for (const auto& [name, value] : request.headers) {
    // The list copies the string, so the temporary may go at the end of the statement. The
    // returned head is kept because the first append creates the list.
    easy.headers = append_header(easy.headers, fmt::format("{}: {}", name, value).c_str());
  }
  // libcurl adds "Expect: 100-continue" for larger bodies; the local peers do not need the delay.
  easy.headers = append_header(easy.headers, "Expect:");
  setopt(c, CURLOPT_HTTPHEADER, easy.headers);
  // Only the connection is redirected: "localhost:8080" becomes "::localhost:8080", while the Host
  // header and the TLS name still come from the URL.
  if (request.connect_to) {
    // Empty host and port before the target: every connection of the transfer goes there.
    easy.connect_to = append_header(easy.connect_to, ("::" + *request.connect_to).c_str());
    setopt(c, CURLOPT_CONNECT_TO, easy.connect_to);
  }

  if (request.method == "GET") {
    setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Also tells libcurl not to wait for a body, which a HEAD answer announces but does not carry.
    setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the verb: PUT or DELETE is otherwise sent as a POST, with its body even when
    // that is empty. A body given with GET or HEAD is not sent.
    if (request.method != "POST") setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    setopt(c, CURLOPT_POST, 1L);
    setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets the body hold zero bytes; without it libcurl would measure the text
    // up to the first one.
    setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
}

// Runs the configured transfer and turns its outcome into the answer or a sentence.
Result<HttpResponse> perform(EasyHandle& easy, const HttpClientOptions& o, const HttpRequest& request,
                             Transfer& transfer, HttpFailure* failure) {
  auto fail = [failure](HttpFailure kind) {
    if (failure != nullptr) *failure = kind;
  };
  CURLcode code = easy.lib.easy_perform(easy.curl);
  // The callbacks' own reasons come before `code`, which after an abort says only that a write
  // failed or a callback stopped the transfer.
  if (transfer.stream_error) {
    fail(HttpFailure::other);
    return std::move(*transfer.stream_error);
  }
  if (transfer.too_large) {
    fail(HttpFailure::other);
    return err(fmt::format("The answer from {} was larger than {} bytes.", request.url, o.max_body_bytes));
  }
  if (transfer.stalled) {
    fail(HttpFailure::timeout);
    return err(fmt::format("The request to {} stalled: nothing arrived for {} ms.", request.url,
                           whole_millis(o.stall_timeout)));
  }
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      fail(HttpFailure::timeout);
      return err(fmt::format("The request to {} timed out.", request.url));
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && (o.https_only || o.web_only)) {
      fail(HttpFailure::other);
      return err(fmt::format("The request to {} was refused: only {} addresses may be requested, redirects included.",
                             request.url, o.https_only ? "https" : "http and https"));
    }
    bool connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
    fail(connect ? HttpFailure::connect : HttpFailure::other);
    return err(fmt::format("The request to {} failed: {}.", request.url, easy.lib.easy_strerror(code)));
  }
  // An HTTP status such as 404 still arrives here with CURLE_OK, so it is returned as an answer,
  // not an error.
  easy.lib.easy_getinfo(easy.curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // An answer without a body, such as a 204, never reaches on_body, so its head is delivered here;
  // otherwise this call does nothing.
  if (transfer.stream != nullptr && !deliver_head(transfer)) {
    fail(HttpFailure::other);
    return std::move(*transfer.stream_error);
  }
  return std::move(transfer.response);
}

}  // namespace

// Gives the first match when a name is repeated. The view points into this response and is valid
// only while its headers stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

// The first build in the process loads libcurl, so a missing library shows up here and not at the
// first request. The options are copied into the client.
Result<HttpClient> HttpClient::build(const HttpClientOptions& options) {
  auto curl = curl_library();
  if (!curl) return std::move(curl).take_error();
  return HttpClient(std::make_shared<const Impl>(Impl{options, *curl}));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) const {
  return send(HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

Result<HttpResponse> HttpClient::post(std::string url, std::string body, HttpHeaders headers) const {
  return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(body)});
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return send(request, nullptr); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, HttpFailure* failure) const {
  // Reset first, so after a success the caller reads `none` and not a value from an earlier
  // request.
  if (failure != nullptr) *failure = HttpFailure::none;
  EasyHandle easy(*impl_->curl);
  if (!easy.curl) {
    if (failure != nullptr) *failure = HttpFailure::other;
    return err("The HTTP client could not create a request.");
  }
  Transfer transfer;
  transfer.limit = impl_->options.max_body_bytes;
  configure(easy, impl_->options, request, transfer);
  return perform(easy, impl_->options, request, transfer, failure);
}

// The handlers are used by address until this returns. max_body_bytes is not applied, and the
// returned response has the status and headers but an empty body.
Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers) const {
  EasyHandle easy(*impl_->curl);
  if (!easy.curl) return err("The HTTP client could not create a request.");
  Transfer transfer;
  transfer.stream = &handlers;
  configure(easy, impl_->options, request, transfer);
  return perform(easy, impl_->options, request, transfer, nullptr);
}

}  // namespace rorer_edazuri::base
