/*
 * Feeds literal HTTP answers to StreamedBody and checks the status, the body bytes, the end of the
 * body and the error texts. The read helper cuts an answer into pieces, passes them to feed, notes
 * whether the body was complete, and then reports the close. The last test calls feed directly to
 * show that an error from either handler comes back to the caller.
 */
#include "app/backend/streamed_body.h"

#include <gtest/gtest.h>

namespace rorer_edazuri::backend_client {
namespace {

// Without a complete head the status handler is not called and status stays 0.
struct Read {
  long status = 0;
  std::string body;
  std::string error;  // of feed or closed, the first one
  bool complete = false;
};

// Feeds `answer` in pieces of `step` bytes (0: all at once), then the close when `close` is set.
Read read(const std::string& answer, std::size_t step, bool close = true) {
  Read out;
  StreamedBody body(
      [&](long status) {
        out.status = status;
        return base::Status{};
      },
      [&](std::span<const std::uint8_t> piece) {
        out.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return base::Status{};
      });
  // An empty answer with step 0 gives a size of 0, but the loop then never runs, so it cannot spin
  // in place.
  const std::size_t size = step == 0 ? answer.size() : step;
  for (std::size_t at = 0; at < answer.size() && out.error.empty(); at += size) {
    // substr shortens the last piece by itself: 10 bytes in steps of 7 are fed as 7 and 3.
    if (auto fed = body.feed(std::string_view(answer).substr(at, size)); !fed) out.error = fed.error();
  }
  // Taken before the close, so it tells whether the answer's own framing ended the body.
  out.complete = body.complete();
  if (close && out.error.empty()) {
    if (auto closed = body.closed(); !closed) out.error = closed.error();
  }
  return out;
}

TEST(StreamedBody, BodiesEndByLengthLastChunkOrClose) {
  struct Case {
    std::string answer;
    long status;
    std::string body;
    bool complete;
  };
  // The first body stops after 5 bytes and drops the rest. In the chunked one, ";x=1" is an
  // extension to skip and B is hexadecimal 11: a space and ten digits. The last has neither length
  // nor chunks, so only the close ends it and complete stays false without an error.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloTRAILING", 200, "hello", true},
      {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 200, "", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nB\r\n 0123456789\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "hello 0123456789", true},
      {"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nnot here", 404, "not here", false},
  };
  for (const auto& c : cases) {
    // Steps of 1 split every line ending and chunk size across calls, so the parser must keep its
    // place between them.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      auto got = read(c.answer, step);
      EXPECT_EQ(got.error, "") << c.answer << " step " << step;
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body) << step;
      EXPECT_EQ(got.complete, c.complete);
    }
  }
}

TEST(StreamedBody, MalformedOrCutAnswersAreErrors) {
  const std::string cut_length = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort";
  EXPECT_EQ(read(cut_length, 3).error, "the answer is malformed: the connection closed before the whole body arrived");
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0).error,
            "the answer is malformed: the connection closed before the whole body arrived");
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0).error,
            "the answer is malformed: a chunk size is not a number");
  // After the 2 bytes "ab" a line ending is due, but "c" follows.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 0).error,
            "the answer is malformed: a chunk does not end where its size says");
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", 0).error,
            "the answer is malformed: its length is not a number");
  // No blank line ever ends this head, and the status line alone puts it 17 bytes over the limit.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\n" + std::string(StreamedBody::kMaxHeadBytes, 'h'), 4096).error,
            "the answer is malformed: its head is too long");
  EXPECT_EQ(read("HTTP/1.1 200", 0).error, "the answer is malformed: the connection closed before its head was complete");
}

TEST(StreamedBody, AHandlerErrorEndsTheReading) {
  // Shared by both bodies below: the first adds one, and the second must add none because its
  // status is refused before any body byte is handed on.
  int pieces = 0;
  StreamedBody body([](long) { return base::Status{}; },
                    [&](std::span<const std::uint8_t>) -> base::Status {
                      ++pieces;
                      return base::err("disk full");
                    });
  // Only 2 of the 4 declared bytes arrive, yet the handler runs: pieces are passed on as they
  // come, not gathered until the end.
  auto fed = body.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "disk full");
  StreamedBody refused([](long status) -> base::Status { return base::err("status " + std::to_string(status)); },
                       [&](std::span<const std::uint8_t>) {
                         ++pieces;
                         return base::Status{};
                       });
  EXPECT_EQ(refused.feed("HTTP/1.1 500 Oops\r\n\r\nbody").error(), "status 500");
  EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace rorer_edazuri::backend_client
