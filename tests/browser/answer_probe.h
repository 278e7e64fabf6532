#pragma once
// The answering end of a call, for tests that hand a Responder to code that answers later: it
// collects every answer that reaches the page and waits (with a limit) for the first.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/ipc.h"

namespace rorer_edazuri::testkit {

class AnswerProbe {
 public:
  // The sink shares the probe's record: a timer that answers after the test ended writes there.
  host::Responder responder() {
    return host::Responder("probe", [shared = shared_](host::IpcAnswer answer) {
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->answers.push_back(std::move(answer));
      }
      shared->arrived.notify_all();
    });
  }
  // The first answer, once it came; nothing when none came within `limit`.
  std::optional<host::IpcAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!shared_->arrived.wait_for(lock, limit, [&] { return !shared_->answers.empty(); })) return std::nullopt;
    return shared_->answers.front();
  }
  // The first answer's JSON text, or "error: " and its text.
  std::string wait_text(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto answer = wait(limit);
    if (!answer) return "no answer";
    return answer->kind == host::IpcAnswer::Kind::error ? "error: " + answer->error : answer->json_text();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->answers.size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<host::IpcAnswer> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace rorer_edazuri::testkit
