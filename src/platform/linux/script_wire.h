#pragma once
// What the script helper (brix-script) and its parent say to each other over the helper's standard
// input and output: frames of a 32-bit little-endian length and that many bytes of JSON, one
// object each.
//
//   parent -> helper   {"eval": source}  {"call": name, "args": [text...]}
//                      {"answer": value} or {"error": text}, the answer to a host call
//   helper -> parent   {"host": name, "args": [text...]}, a host call, answered before the run goes on
//                      {"value": value} or {"failure": kind, "error": text}, the end of a run
//
// Both sides read with blocking or polled reads of whole frames; a frame longer than the reader's
// cap is a broken peer.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::platform::script_wire {

inline constexpr std::size_t kHeaderBytes = 4;

inline std::string frame(std::string_view payload) {
  std::string out(kHeaderBytes, '\0');
  auto size = static_cast<std::uint32_t>(payload.size());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  out.append(payload);
  return out;
}

inline std::uint32_t frame_length(const char* header) {
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kHeaderBytes; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  return size;
}

// Blocking reads of exactly `size` bytes; false at the end of the stream or on an error.
inline bool read_exact(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One whole frame's payload by blocking reads; nothing at the end of the stream, on an error, or
// when the frame is longer than `cap`.
inline std::optional<std::string> read_frame(int fd, std::size_t cap) {
  char header[kHeaderBytes];
  if (!read_exact(fd, header, kHeaderBytes)) return std::nullopt;
  std::uint32_t size = frame_length(header);
  if (size > cap) return std::nullopt;
  std::string payload(size, '\0');
  if (!read_exact(fd, payload.data(), size)) return std::nullopt;
  return payload;
}

}  // namespace rorer_edazuri::platform::script_wire
