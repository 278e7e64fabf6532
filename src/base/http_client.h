#pragma once
// A small HTTP client over libcurl, which is opened when the first client is built
// (curl_library.h). A client is a cheap, shareable handle to its settings; each request opens its
// own connection unless the settings allow keeping one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Bounds the whole request, from connecting until the body has been read. Zero: no limit.
  std::chrono::nanoseconds timeout{0};
  // Bounds the connection set-up alone. Zero: libcurl's own limit.
  std::chrono::nanoseconds connect_timeout{0};
  // Ends a request that receives nothing for this long (waiting for the answer included), however
  // long it runs as a whole while data keeps arriving. Zero: no limit. Checked about once a second.
  std::chrono::nanoseconds stall_timeout{0};
  // Only https addresses are requested, and redirects are followed only to https addresses.
  bool https_only = false;
  // Only http and https addresses are requested and followed (https_only, when set, admits https
  // alone).
  bool web_only = false;
  // Off: no configured proxy, and the proxy environment variables are ignored too.
  bool use_environment_proxy = false;
  bool follow_redirects = false;
  // With follow_redirects: how many redirects one request may take. Zero: libcurl's own limit.
  int max_redirects = 0;
  // Off: every request opens its own connection and closes it after the answer.
  bool keep_idle_connections = false;
  // Answers larger than this are refused; 0 means no limit.
  std::size_t max_body_bytes = 0;
  // Extra certificate authorities (PEM file) to trust, for test servers.
  std::optional<std::string> ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Connect to this address and port ("192.0.2.7:8080", an IPv6 address in brackets) instead of
  // resolving the URL's host, which still names the server (the Host header, the TLS name): for a
  // caller that has judged the address already and must not let a second lookup answer otherwise.
  std::optional<std::string> connect_to;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Why a request failed before an answer arrived, for callers that retry only some failures.
enum class HttpFailure { none, connect, timeout, other };

// A body handed over piece by piece as it arrives, for answers too large to keep twice.
struct HttpStreamHandlers {
  // Called once with the final answer's status and headers, before its first piece (or at the end
  // when it has no body). An error ends the transfer and becomes its result.
  std::function<Status(long status, const HttpHeaders& headers)> on_head;
  // Called for every piece of the body; an error ends the transfer and becomes its result.
  std::function<Status(std::span<const std::uint8_t> piece)> on_piece;
};

class HttpClient {
 public:
  static Result<HttpClient> build(const HttpClientOptions& options);

  Result<HttpResponse> send(const HttpRequest& request) const;
  // The same, also telling the kind of a failure through `failure` (left `none` on success).
  Result<HttpResponse> send(const HttpRequest& request, HttpFailure* failure) const;
  Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> post(std::string url, std::string body, HttpHeaders headers = {}) const;
  // Sends the request and hands the body to `handlers`; the answer returned has no body.
  Result<HttpResponse> stream(const HttpRequest& request, const HttpStreamHandlers& handlers) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace rorer_edazuri::base
