#pragma once
// Where the body of a browser's request ends. The proxy passes on one request per connection:
// once the first request's body has gone upstream, whatever else the browser sends is not
// relayed, so a second request head never reaches an upstream unchecked. The body is framed by
// chunked transfer coding or by Content-Length; a request with neither has no body.
//
// A chunked body's framing lines go upstream only once they are whole and sound, so an upstream
// is never handed a line that it might read differently: the bytes of a chunk-size line (with the
// CR LF that ends the data before it) are held back until the line ends, and the last chunk until
// its trailer has ended. A chunk's data goes on as it comes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::browser_proxy {

class BodyFraming {
 public:
  // Reads the framing from a request's version and header lines (each ending in CR LF). Nothing
  // when the framing cannot be trusted: a Transfer-Encoding on an HTTP/1.0 request (which has no
  // such thing), one that is not a list ending in chunked or names chunked twice, a Content-Length
  // that is not a number or whose values differ, or both headers at once.
  static std::optional<BodyFraming> from_headers(std::string_view version, std::string_view header_lines);
  static BodyFraming fixed(std::uint64_t length);
  static BodyFraming chunked();

  // What of the next bytes from the browser goes upstream now: first `held` (bytes held back from
  // earlier reads, whose line has now ended), then the first `ready` bytes of those given. The
  // first `body` of them belong to the body, the rest follows the end of the request; those
  // between `ready` and `body` are held back here.
  struct Portion {
    std::string held;
    std::size_t ready = 0;
    std::size_t body = 0;
  };
  // Once the body is broken, nothing more goes upstream: neither the bytes that showed it nor any
  // held back.
  Portion take(std::string_view bytes);
  // The body ended soundly.
  bool done() const { return state_ == State::done; }
  // The body broke its chunked coding (or held back more than a framing line may hold).
  bool broken() const { return state_ == State::broken; }
  // Done or broken: no more bytes belong to the body.
  bool over() const { return done() || broken(); }

 private:
  enum class State {
    fixed,        // `remaining` bytes of a Content-Length body
    size,         // hexadecimal digits of a chunk size
    size_space,   // white space after the size, before a ";"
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
    broken,
  };
  // Takes one byte of a framing line; false when it breaks the coding.
  bool step(char c);

  State state_ = State::done;
  std::uint64_t remaining_ = 0;
  bool size_seen_ = false;
  // Bytes of framing lines taken but not yet passed on.
  std::string held_;
};

}  // namespace rorer_edazuri::browser_proxy
