#include "app/browser_net/proxy/body_framing.h"

#include <limits>
#include <string>

#include "base/text.h"

namespace rorer_edazuri::browser_proxy {

namespace {

// The last coding of a Transfer-Encoding value list, lower case.
std::string last_coding(std::string_view value) {
  auto comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  return base::ascii_lower(base::trim(last));
}

}  // namespace

std::optional<BodyFraming> BodyFraming::from_headers(std::string_view header_lines) {
  std::optional<std::uint64_t> length;
  bool has_length = false;
  bool has_coding = false;
  bool chunked_last = false;
  while (!header_lines.empty()) {
    auto end = header_lines.find("\r\n");
    std::string_view line = header_lines.substr(0, end);
    header_lines = end == std::string_view::npos ? std::string_view() : header_lines.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = base::trim(line.substr(0, colon));
    std::string_view value = base::trim(line.substr(colon + 1));
    if (base::equals_ignore_ascii_case(name, "transfer-encoding")) {
      has_coding = true;
      // Several lines form one list; only its last coding frames the body.
      chunked_last = last_coding(value) == "chunked";
    } else if (base::equals_ignore_ascii_case(name, "content-length")) {
      // "5, 5" repeats one length and is accepted; any two different lengths are not.
      for (std::string_view part : base::split(value, ',')) {
        auto number = base::parse_u64(base::trim(part));
        if (!number || (has_length && length != number)) return std::nullopt;
        length = number;
        has_length = true;
      }
    }
  }
  if (has_coding) {
    if (!chunked_last || has_length) return std::nullopt;
    return chunked();
  }
  return fixed(has_length ? *length : 0);
}

BodyFraming BodyFraming::fixed(std::uint64_t length) {
  BodyFraming framing;
  framing.state_ = length == 0 ? State::done : State::fixed;
  framing.remaining_ = length;
  return framing;
}

BodyFraming BodyFraming::chunked() {
  BodyFraming framing;
  framing.state_ = State::size;
  return framing;
}

std::size_t BodyFraming::take(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::done) {
    char c = bytes[i];
    switch (state_) {
      case State::fixed:
      case State::data: {
        std::uint64_t n = std::min<std::uint64_t>(remaining_, bytes.size() - i);
        i += static_cast<std::size_t>(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::fixed ? State::done : State::data_cr;
        continue;
      }
      case State::size: {
        int digit = base::hex_digit_value(c);
        if (digit >= 0) {
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            state_ = State::done;
            return i;
          }
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          size_seen_ = true;
        } else if (size_seen_ && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (size_seen_ && c == '\r') {
          state_ = State::size_lf;
        } else {
          state_ = State::done;
          return i;
        }
        break;
      }
      case State::extension:
        if (c == '\r') state_ = State::size_lf;
        break;
      case State::size_lf:
        if (c != '\n') {
          state_ = State::done;
          return i;
        }
        size_seen_ = false;
        state_ = remaining_ == 0 ? State::trailer : State::data;
        break;
      case State::data_cr:
      case State::trailer_lf:
        if (c != (state_ == State::data_cr ? '\r' : '\n')) {
          state_ = State::done;
          return i;
        }
        state_ = state_ == State::data_cr ? State::data_lf : State::trailer;
        break;
      case State::data_lf:
        if (c != '\n') {
          state_ = State::done;
          return i;
        }
        state_ = State::size;
        break;
      case State::trailer:
        state_ = c == '\r' ? State::final_lf : State::trailer_line;
        break;
      case State::trailer_line:
        if (c == '\r') state_ = State::trailer_lf;
        break;
      case State::final_lf:
        // A broken end ends the body too: nothing more belongs to the request.
        state_ = State::done;
        if (c != '\n') return i;
        break;
      case State::done:
        break;
    }
    ++i;
  }
  return i;
}

}  // namespace rorer_edazuri::browser_proxy
