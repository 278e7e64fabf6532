#pragma once
// An HTTP/1.1 answer read as it arrives, for answers too large to hold: the head is read whole
// (within a small limit), then the body is handed on piece by piece, its chunked transfer coding
// decoded, its end found by its length, its last chunk or the peer's close.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::backend_client {

class StreamedBody {
 public:
  using OnHead = std::function<base::Status(long status)>;
  using OnPiece = std::function<base::Status(std::span<const std::uint8_t> piece)>;

  // A head larger than this is no answer of the backend's.
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  StreamedBody(OnHead on_head, OnPiece on_piece) : on_head_(std::move(on_head)), on_piece_(std::move(on_piece)) {}

  // Takes the next bytes received; an error of the answer's form or of a handler ends the reading.
  base::Status feed(std::string_view bytes);
  // The peer closed: fine when the body was complete or runs to the close.
  base::Status closed();
  // The body has ended by its own measure (its length, or its last chunk).
  bool complete() const { return state_ == State::done; }

 private:
  enum class State { head, length, to_close, chunk_size, chunk_data, chunk_data_end, trailers, done };
  base::Status read_head();
  base::Status read_chunked(std::string_view& bytes);
  base::Status hand_on(std::string_view piece);

  OnHead on_head_;
  OnPiece on_piece_;
  State state_ = State::head;
  std::string pending_;  // the head, or a chunk-size or trailer line, until it is whole
  std::uint64_t remaining_ = 0;
};

}  // namespace rorer_edazuri::backend_client
