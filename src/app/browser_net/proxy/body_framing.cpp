#include "app/browser_net/proxy/body_framing.h"

#include <limits>
#include <string>

#include "app/browser_net/proxy/proxy_limits.h"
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

std::optional<BodyFraming> BodyFraming::from_headers(std::string_view version, std::string_view header_lines) {
  std::optional<std::uint64_t> length;
  bool has_length = false;
  bool has_coding = false;
  bool chunked_last = false;
  int chunked_named = 0;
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
      // Several lines form one list; only its last coding frames the body. Chunked applied twice
      // leaves peers to guess which of the two ends the body.
      for (std::string_view coding : base::split(value, ',')) {
        if (base::equals_ignore_ascii_case(base::trim(coding), "chunked")) ++chunked_named;
      }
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
    if (version == "HTTP/1.0" || !chunked_last || chunked_named > 1 || has_length) return std::nullopt;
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

bool BodyFraming::step(char c) {
  // A control character other than a tab inside an extension or a trailer is read differently
  // by different peers, as in a header.
  const auto control = [](char ch) {
    auto byte = static_cast<unsigned char>(ch);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  };
  switch (state_) {
    case State::size: {
      int digit = base::hex_digit_value(c);
      if (digit >= 0) {
        if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        size_seen_ = true;
        return true;
      }
      if (!size_seen_) return false;
      if (c == '\r') {
        state_ = State::size_lf;
      } else if (c == ';') {
        state_ = State::extension;
      } else if (c == ' ' || c == '\t') {
        state_ = State::size_space;
      } else {
        return false;
      }
      return true;
    }
    case State::size_space:
      if (c == ';') state_ = State::extension;
      return c == ' ' || c == '\t' || c == ';';
    case State::extension:
      if (c == '\r') state_ = State::size_lf;
      return c == '\r' || !control(c);
    case State::size_lf:
      if (c != '\n') return false;
      size_seen_ = false;
      state_ = remaining_ == 0 ? State::trailer : State::data;
      return true;
    case State::data_cr:
      state_ = State::data_lf;
      return c == '\r';
    case State::data_lf:
      state_ = State::size;
      return c == '\n';
    case State::trailer:
      state_ = c == '\r' ? State::final_lf : State::trailer_line;
      return c == '\r' || !control(c);
    case State::trailer_line:
      if (c == '\r') state_ = State::trailer_lf;
      return c == '\r' || !control(c);
    case State::trailer_lf:
      state_ = State::trailer;
      return c == '\n';
    case State::final_lf:
      state_ = State::done;
      return c == '\n';
    case State::fixed:
    case State::data:
    case State::done:
    case State::broken:
      break;
  }
  return false;
}

BodyFraming::Portion BodyFraming::take(std::string_view bytes) {
  Portion portion;
  std::size_t i = 0;
  // Bytes before this index go upstream now; those from it on are held back.
  std::size_t released = 0;
  auto release = [&](std::size_t upto) {
    if (!held_.empty()) portion.held = std::move(held_);
    held_.clear();
    released = upto;
  };
  while (i < bytes.size() && !over()) {
    if (state_ == State::fixed || state_ == State::data) {
      std::uint64_t n = std::min<std::uint64_t>(remaining_, bytes.size() - i);
      i += static_cast<std::size_t>(n);
      remaining_ -= n;
      released = i;
      if (remaining_ == 0) state_ = state_ == State::fixed ? State::done : State::data_cr;
      continue;
    }
    // A framing line (or a trailer) longer than a whole request head is no framing.
    if (!step(bytes[i]) || held_.size() + (i + 1 - released) > kHeadBufferLimit) {
      state_ = State::broken;
      held_.clear();
      return Portion{{}, 0, i};
    }
    ++i;
    // A chunk-size line that ended soundly goes on with what was held before it, and so does the
    // whole body at its end.
    if (state_ == State::data || state_ == State::done) release(i);
  }
  held_.append(bytes.substr(released, i - released));
  portion.ready = released;
  portion.body = i;
  return portion;
}

}  // namespace rorer_edazuri::browser_proxy
