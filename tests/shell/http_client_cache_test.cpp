/*
 * Checks the cache that hands out one HTTP client per timeout, its upper bound, and how its
 * clients treat redirects and proxies. The cache outlives a single test, so clients made by one
 * test still count in the next.
 */
#include <gtest/gtest.h>

#include "app/backend/http_client_cache.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using namespace std::chrono_literals;

TEST(HttpClientCache, OneClientPerTimeoutKey) {
  auto a = http_client_cache::http_client_for_timeout(2s);
  auto b = http_client_cache::http_client_for_timeout(2000ms);
  auto c = http_client_cache::http_client_for_timeout(750ms);
  // The key is the exact duration in nanoseconds: 2s and 2000ms share a client, one nanosecond
  // more gets another.
  auto d = http_client_cache::http_client_for_timeout(2s + 1ns);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_TRUE(a->same_client(*b));
  EXPECT_FALSE(a->same_client(*c));
  EXPECT_FALSE(a->same_client(*d));
}

TEST(HttpClientCache, NeverHoldsMoreThanSixteenClients) {
  std::chrono::nanoseconds timeout = 1000s;
  // The loop starts from the current count, since other tests may have filled part of the cache.
  // Steps of one nanosecond from 1000s give a new key each time.
  while (http_client_cache::cached_http_client_count() < http_client_cache::kMaxCachedHttpClients) {
    ASSERT_TRUE(http_client_cache::http_client_for_timeout(timeout).ok());
    timeout += 1ns;
  }
  auto extra = http_client_cache::http_client_for_timeout(timeout);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(http_client_cache::cached_http_client_count(), 16u);
  auto again = http_client_cache::http_client_for_timeout(timeout);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(extra->same_client(*again));  // not kept: built anew
  EXPECT_EQ(http_client_cache::cached_http_client_count(), 16u);
}

TEST(HttpClientCache, RedirectsComeBackAsTheyCameAndNoProxyIsUsed) {
  testkit::ScopedEnv env;
  // A client that used a proxy or followed the redirect would connect to port 9 and never bring
  // back the server's 302.
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("ALL_PROXY", "http://127.0.0.1:9");
  testkit::LoopbackServer server([](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(302, "Found", "", "Location: http://127.0.0.1:9/elsewhere\r\n");
  });
  auto client = http_client_cache::http_client_for_timeout(5s);
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 2; ++i) {
    auto answer = client->get(server.url("/api/liveness"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->header("location"), "http://127.0.0.1:9/elsewhere");
  }
  EXPECT_EQ(server.connections_accepted(), 2);  // each request on its own connection
}
