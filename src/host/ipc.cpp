/*
 * Lets a call be answered at most once through a channel that all copies of a Responder share.
 * send first claims the answered flag and only then runs the sink. When the last copy goes away,
 * the channel's destructor sends an error if nobody has claimed the flag.
 */
#include "host/ipc.h"

#include <fmt/format.h>

#include "base/text.h"

namespace rorer_edazuri::host {

std::optional<std::string_view> IpcHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (base::equals_ignore_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct Responder::Channel {
  std::string command;
  AnswerSink sink;
  std::atomic<bool> answered{false};

  ~Channel() {
    if (!answered.load() && sink) {
      run_sink(IpcAnswer::failure(fmt::format("The command {} ended without an answer.", command)));
    }
  }
  void run_sink(IpcAnswer answer) {
    // A sink that throws must not take the answering thread down; the page has lost the answer
    // either way.
    try {
      sink(std::move(answer));
    } catch (...) {
    }
  }
};

Responder::Responder(std::string command, AnswerSink sink)
    : channel_(std::make_shared<Channel>()) {
  channel_->command = std::move(command);
  channel_->sink = std::move(sink);
}

bool Responder::send(IpcAnswer answer) const {
  if (!channel_) return false;
  // Of two threads answering at once, one reads false and goes on to the sink; the other reads
  // true and its answer is dropped.
  if (channel_->answered.exchange(true)) return false;
  if (channel_->sink) channel_->run_sink(std::move(answer));
  return true;
}

bool Responder::answered() const { return channel_ && channel_->answered.load(); }

}  // namespace rorer_edazuri::host
