/*
 * Checks two limits of the loopback client: the head of an answer must be valid UTF-8, with errors
 * that give the exact byte, and a whole exchange must end in time even if the peer keeps sending.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/backend/backend_client.h"

namespace rorer_edazuri::backend_client {
namespace {

TEST(LoopbackAnswerHead, UndecodableHeadsAreReportedWhereTheDecoderStops) {
  struct Case {
    std::string head;
    std::string error;
  };
  // "HTTP/1.1 200 " takes 13 bytes, so what follows starts at index 13. In the first case é fills
  // 13 and 14, and 0xff fails at 15. The last case is incomplete and not invalid because the head
  // ends before the blank line, so the decoder runs out of bytes there.
  const Case cases[] = {
      {"HTTP/1.1 200 \xc3\xa9\xff", "invalid utf-8 sequence of 1 bytes from index 15"},
      {"HTTP/1.1 200 a\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 14"},
      {"HTTP/1.1 200 \xf0\x90\x28", "invalid utf-8 sequence of 2 bytes from index 13"},
      {"HTTP/1.1 200 \xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 13"},
      {"HTTP/1.1 200 \xe2\x82", "incomplete utf-8 byte sequence from index 13"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_raw_http_response(c.head + "\r\n\r\nbody");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  auto fine = parse_raw_http_response("HTTP/1.1 200 d\xc3\xa9j\xc3\xa0 vu\r\n\r\n\xff");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "\xff") << "only the head must be text";
}

// A peer that answers one byte at a time and never closes.
class TricklingPeer {
 public:
  TricklingPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves a single client, with one byte every 20 ms. MSG_NOSIGNAL turns a send to a closed
    // connection into an error, where a SIGPIPE would end the test program.
    thread_ = std::thread([this] {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      while (!stop_ && client >= 0) {
        if (::send(client, "H", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (client >= 0) ::close(client);
    });
  }
  ~TricklingPeer() {
    // The flag ends the sending loop, and the shutdown after it wakes a thread still waiting in
    // accept, so that the join cannot hang.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LoopbackExchange, APeerThatNeverFinishesIsCutOffByTheWholeExchangeLimit) {
  // With a byte every 20 ms no single receive waits long, so only the limit on the whole exchange
  // can end this one. Its 300 ms also appear in the expected error.
  base::ScopedTimeLimit whole(kStopExchangeLimit, std::chrono::milliseconds(300));
  TricklingPeer peer;
  auto started = std::chrono::steady_clock::now();
  auto answer = exchange(peer.port(), "GET", "/api/liveness", {}, {}, stop_path_limits());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error, "the exchange with 127.0.0.1:" + std::to_string(peer.port()) + " took longer than 300 ms");
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "each byte restarted the per-receive limit";
}

}  // namespace
}  // namespace rorer_edazuri::backend_client
