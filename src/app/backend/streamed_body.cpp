/*
 * Parses an HTTP response piece by piece and passes body bytes to a callback as they arrive,
 * without gathering the body. Input enters through feed, which dispatches on the current state:
 * the head is buffered until complete, then its fields select chunked, fixed-length or
 * read-to-close framing. Once the connection ends, closed tells whether the body was complete. The
 * pending buffer holds the unfinished head first and unfinished chunk lines later.
 */
#include "app/backend/streamed_body.h"

#include <algorithm>
#include <optional>

#include "app/backend/backend_answers.h"
#include "base/crypto.h"
#include "base/text.h"

namespace rorer_edazuri::backend_client {

namespace {

constexpr std::size_t kMaxLineBytes = 4096;

base::Error malformed(std::string_view what) { return base::err("the answer is malformed: " + std::string(what)); }

// The value of header `name` (lower case) in the head's lines, first one wins.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  for (auto line : base::split(head, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::equals_ignore_ascii_case(base::trim(line.substr(0, colon)), name)) return base::trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace

base::Status StreamedBody::hand_on(std::string_view piece) {
  if (piece.empty()) return {};
  return on_piece_(base::as_bytes(piece));
}

base::Status StreamedBody::read_head() {
  const auto end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kMaxHeadBytes) return malformed("its head is too long");
    return {};
  }
  const std::string head = pending_.substr(0, end + 4);
  // The rest is copied out before the buffer is cleared, because the buffer is reused for chunk
  // lines once the head is done.
  std::string rest = pending_.substr(end + 4);
  pending_.clear();
  auto parsed = parse_raw_http_response(head);
  if (!parsed) return base::err(parsed.error());
  const std::string_view fields(head);
  // Chunked coding is tested before the length, so a head that carries both is read as chunked.
  if (auto coding = header_value(fields, "transfer-encoding"); coding && base::ascii_lower(*coding).ends_with("chunked")) {
    state_ = State::chunk_size;
  } else if (auto length = header_value(fields, "content-length")) {
    auto value = base::parse_u64(*length);
    if (!value) return malformed("its length is not a number");
    remaining_ = *value;
    state_ = remaining_ == 0 ? State::done : State::length;
  } else {
    state_ = State::to_close;
  }
  // The framing state is set by now, but no body byte has been handed on, so a refusal by the head
  // callback stops the answer before its body.
  if (auto accepted = on_head_(parsed->status); !accepted) return accepted;
  // Bytes that arrived together with the head go back through feed, which now treats them as body.
  return feed(rest);
}

base::Status StreamedBody::read_chunked(std::string_view& bytes) {
  while (!bytes.empty() && state_ != State::done) {
    if (state_ == State::chunk_data) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      if (auto handed = hand_on(bytes.substr(0, take)); !handed) return handed;
      bytes.remove_prefix(take);
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::chunk_data_end;
      continue;
    }
    // A line: the chunk size, the CR LF after a chunk's data, or a trailer.
    const auto newline = bytes.find('\n');
    // A line may be split over several calls: "1" and then "a\r\n" join here to "1a". The buffer
    // is cleared only after a full line has been handled.
    pending_.append(bytes.substr(0, newline == std::string_view::npos ? bytes.size() : newline + 1));
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
    if (pending_.size() > kMaxLineBytes) return malformed("a chunk line is too long");
    if (newline == std::string_view::npos) return {};
    std::string_view line = pending_;
    line = base::trim_end(line);
    if (state_ == State::chunk_data_end) {
      if (!line.empty()) return malformed("a chunk does not end where its size says");
      state_ = State::chunk_size;
    } else if (state_ == State::chunk_size) {
      const std::string_view digits = base::trim(line.substr(0, line.find(';')));
      // Fifteen hex digits are at most 60 bits, so the sum below cannot overflow 64. Anything
      // after a semicolon is ignored: "1a;x=1" gives 1 * 16 + 10 = 26 bytes.
      if (digits.empty() || digits.size() > 15) return malformed("a chunk size is not a number");
      std::uint64_t size = 0;
      for (char c : digits) {
        const int digit = base::hex_digit_value(c);
        if (digit < 0) return malformed("a chunk size is not a number");
        size = size * 16 + static_cast<std::uint64_t>(digit);
      }
      remaining_ = size;
      // A zero size ends the data but not the body; trailer lines are then discarded until an
      // empty one arrives.
      state_ = size == 0 ? State::trailers : State::chunk_data;
    } else if (state_ == State::trailers && line.empty()) {
      state_ = State::done;
    }
    pending_.clear();
  }
  return {};
}

base::Status StreamedBody::feed(std::string_view bytes) {
  switch (state_) {
    case State::head:
      pending_.append(bytes);
      return read_head();
    case State::length: {
      // Bytes beyond the announced length are dropped: with 10 remaining and 12 received, 10 are
      // handed on and the state becomes done.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::done;
      return hand_on(bytes.substr(0, take));
    }
    case State::to_close: return hand_on(bytes);
    case State::done: return {};
    default: return read_chunked(bytes);
  }
}

base::Status StreamedBody::closed() {
  // Without chunks or a length, the close itself marks the end of the body, so to_close counts as
  // complete; a cut cannot be told apart there.
  if (state_ == State::done || state_ == State::to_close) return {};
  if (state_ == State::head) return malformed("the connection closed before its head was complete");
  return malformed("the connection closed before the whole body arrived");
}

}  // namespace rorer_edazuri::backend_client
