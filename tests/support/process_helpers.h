#pragma once
// Reading a child's output in tests without hanging when the child misbehaves.

#include <chrono>
#include <functional>
#include <string>

namespace rorer_edazuri::testkit {

// One line (without its line feed) from `fd`, or what arrived before `limit` passed or the stream ended.
std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Everything until the stream ends or `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Polls `condition` every few milliseconds until it holds or `limit` passes; answers the last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace rorer_edazuri::testkit
