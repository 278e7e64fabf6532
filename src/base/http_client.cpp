#include "base/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace rorer_edazuri::base {

struct HttpClient::Impl {
  HttpClientOptions options;
};

namespace {

Status init_curl_once() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return err(fmt::format("The HTTP client could not be initialised: {}.", curl_easy_strerror(code)));
  return {};
}

struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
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
    transfer->response.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

struct EasyHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

Result<HttpClient> HttpClient::build(const HttpClientOptions& options) {
  if (auto ok = init_curl_once(); !ok) return std::move(ok).take_error();
  return HttpClient(std::make_shared<const Impl>(Impl{options}));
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
  auto fail = [failure](HttpFailure kind) {
    if (failure != nullptr) *failure = kind;
  };
  fail(HttpFailure::none);
  const HttpClientOptions& o = impl_->options;
  EasyHandle easy;
  if (!easy.curl) {
    fail(HttpFailure::other);
    return err("The HTTP client could not create a request.");
  }
  CURL* c = easy.curl;
  Transfer transfer;
  transfer.limit = o.max_body_bytes;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  if (!o.use_environment_proxy) {
    // An empty proxy and a "*" no-proxy list keep libcurl from reading the proxy variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (!o.keep_idle_connections) {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (o.timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(o.timeout).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());

  for (const auto& [name, value] : request.headers) {
    easy.headers = curl_slist_append(easy.headers, fmt::format("{}: {}", name, value).c_str());
  }
  // libcurl adds "Expect: 100-continue" for larger bodies; the local peers do not need the delay.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode code = curl_easy_perform(c);
  if (transfer.too_large) {
    fail(HttpFailure::other);
    return err(fmt::format("The answer from {} was larger than {} bytes.", request.url, o.max_body_bytes));
  }
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      fail(HttpFailure::timeout);
      return err(fmt::format("The request to {} timed out.", request.url));
    }
    bool connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
    fail(connect ? HttpFailure::connect : HttpFailure::other);
    return err(fmt::format("The request to {} failed: {}.", request.url, curl_easy_strerror(code)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace rorer_edazuri::base
