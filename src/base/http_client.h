#pragma once
// A small HTTP client over libcurl. A client is a cheap, shareable handle to its settings; each
// request opens its own connection unless the settings allow keeping one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
  // Off: no configured proxy, and the proxy environment variables are ignored too.
  bool use_environment_proxy = false;
  bool follow_redirects = false;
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
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Why a request failed before an answer arrived, for callers that retry only some failures.
enum class HttpFailure { none, connect, timeout, other };

class HttpClient {
 public:
  static Result<HttpClient> build(const HttpClientOptions& options);

  Result<HttpResponse> send(const HttpRequest& request) const;
  // The same, also telling the kind of a failure through `failure` (left `none` on success).
  Result<HttpResponse> send(const HttpRequest& request, HttpFailure* failure) const;
  Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> post(std::string url, std::string body, HttpHeaders headers = {}) const;

  const HttpClientOptions& options() const;
  // Two handles are the same client when they share one set of settings.
  bool same_client(const HttpClient& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace rorer_edazuri::base
