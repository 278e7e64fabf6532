#pragma once
// The process-wide cache of HTTP clients for requests to the local backend: one client per
// request time-out, never using a proxy, never following a redirect, keeping no idle connection.

#include <chrono>
#include <cstddef>

#include "base/http_client.h"
#include "base/result.h"

namespace rorer_edazuri::http_client_cache {

inline constexpr std::size_t kMaxCachedHttpClients = 16;

// The shared client for `timeout`, building it on first use. Once 16 time-outs are cached, other
// time-outs get a fresh client that is not kept.
base::Result<base::HttpClient> http_client_for_timeout(std::chrono::nanoseconds timeout);

std::size_t cached_http_client_count();

}  // namespace rorer_edazuri::http_client_cache
