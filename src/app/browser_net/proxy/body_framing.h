#pragma once
// Where the body of a browser's request ends. The proxy passes on one request per connection:
// once the first request's body has gone upstream, whatever else the browser sends is not
// relayed, so a second request head never reaches an upstream unchecked. The body is framed by
// chunked transfer coding or by Content-Length; a request with neither has no body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rorer_edazuri::browser_proxy {

class BodyFraming {
 public:
  // Reads the framing from a request's header lines (each ending in CR LF). Nothing when the
  // framing cannot be trusted: a Transfer-Encoding other than one ending in chunked, a
  // Content-Length that is not a number or whose values differ, or both headers at once.
  static std::optional<BodyFraming> from_headers(std::string_view header_lines);
  static BodyFraming fixed(std::uint64_t length);
  static BodyFraming chunked();

  // How many of `bytes` (the next bytes from the browser) still belong to the body; the rest
  // follows the end of the request. A chunked body that breaks its coding ends at the fault.
  std::size_t take(std::string_view bytes);
  bool done() const { return state_ == State::done; }

 private:
  enum class State {
    fixed,        // `remaining` bytes of a Content-Length body
    size,         // hexadecimal digits of a chunk size
    extension,    // a chunk extension, up to CR
    size_lf,      // the LF after a chunk size line
    data,         // `remaining` bytes of chunk data
    data_cr,      // the CR after chunk data
    data_lf,      // the LF after chunk data
    trailer,      // the start of a trailer line (CR here ends the body)
    trailer_line, // inside a trailer line, up to CR
    trailer_lf,   // the LF after a trailer line
    final_lf,     // the LF of the empty line that ends the body
    done,
  };
  State state_ = State::done;
  std::uint64_t remaining_ = 0;
  bool size_seen_ = false;
};

}  // namespace rorer_edazuri::browser_proxy
