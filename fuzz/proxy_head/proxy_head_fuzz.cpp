// A browser's request head is whatever a page made it send: any bytes, split into any reads, must
// give a head or nothing, never a crash. What parses must keep its promises: a host and port, an
// HTTP/1.0 or 1.1 version, one Host line (the first, naming the target), no hop-by-hop line among the
// kept ones, every kept line a well-formed header line, and a body framing that ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/browser_net/proxy/body_framing.h"
#include "app/browser_net/proxy/proxy_head.h"
#include "base/text.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses the read size, so the head is also found across read boundaries.
  std::size_t step = size == 0 ? 1 : static_cast<std::size_t>(data[0] % 64) + 1;
  browser_proxy::HeadBuffer buffer;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    buffer.append(rest.substr(0, step));
    rest.remove_prefix(std::min(step, rest.size()));
    auto state = buffer.state();
    if (state == browser_proxy::HeadBuffer::State::need_more) continue;
    if (state != browser_proxy::HeadBuffer::State::complete) return 0;
    auto raw = buffer.take();
    if (!raw.text.ends_with("\r\n\r\n")) std::abort();
    auto head = browser_proxy::parse_request_head(raw.text);
    if (!head) return 0;
    if (head->host.empty()) std::abort();
    if (head->is_connect()) return 0;
    if (head->version != "HTTP/1.0" && head->version != "HTTP/1.1") std::abort();
    if (!head->headers.starts_with("Host: " + head->host)) std::abort();
    if (base::ascii_lower(head->headers).find("\r\nhost:") != std::string::npos) std::abort();
    for (std::string_view dropped : {"\r\nconnection:", "\r\nproxy-authorization:", "\r\nkeep-alive:"}) {
      if (base::ascii_lower("\r\n" + head->headers).find(dropped) != std::string::npos) std::abort();
    }
    // Every kept line is one line to every peer: a name and a colon, no line break or NUL of its own.
    std::string_view lines = head->headers;
    while (!lines.empty()) {
      auto end = lines.find("\r\n");
      if (end == std::string_view::npos) std::abort();
      std::string_view line = lines.substr(0, end);
      auto colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) std::abort();
      if (line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) std::abort();
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
      lines.remove_prefix(end + 2);
    }
    auto framing = browser_proxy::BodyFraming::from_headers(head->version, head->headers);
    if (framing) {
      // What goes upstream is the body as it came, in any reads: all of it once the body ends
      // soundly, a beginning of it otherwise, and nothing of the read that shows a broken body.
      auto whole = *framing;
      auto portion = whole.take(raw.rest);
      if (portion.body > raw.rest.size() || portion.ready > portion.body || !portion.held.empty()) std::abort();
      if (whole.broken() && portion.ready != 0) std::abort();
      if (whole.done() && portion.ready != portion.body) std::abort();
      std::string passed;
      std::string_view body = raw.rest;
      while (!body.empty() && !framing->over()) {
        auto piece = body.substr(0, step);
        auto part = framing->take(piece);
        if (!framing->broken()) passed += part.held + std::string(piece.substr(0, part.ready));
        body.remove_prefix(part.body);
        if (part.body < piece.size()) break;
      }
      if (framing->done() != whole.done() || framing->broken() != whole.broken()) std::abort();
      if (!std::string_view(raw.rest).starts_with(passed)) std::abort();
      if (framing->done() && passed.size() != portion.body) std::abort();
    }
    return 0;
  }
  return 0;
}
