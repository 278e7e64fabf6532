#pragma once
// One running instance per user. The first process holds a named lock in the user's runtime folder
// and listens on a Unix socket beside it; a later process finds the lock held, hands its arguments
// and working folder to the first through the socket and then ends. Only a peer of the same user
// is heard (the socket sits in a private folder and the sender's uid is checked).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::platform {

// How long a second instance tries to reach the first, and how long the first waits for a
// connected peer's message.
inline base::TimeLimit kHandOverLimit{"single-instance hand-over", std::chrono::seconds(5)};

struct HandOver {
  std::vector<std::string> args;  // the second process's command line, program path first
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(HandOver)>;

  // Primary: this process is the instance; `on_hand_over` runs on a listener thread for each later
  // launch. Secondary: another process holds the instance.
  struct Claim;
  static base::Result<Claim> claim(const std::string& name, Callback on_hand_over);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct SingleInstance::Claim {
  std::unique_ptr<SingleInstance> primary;  // null in a secondary process
};

// Sends `hand_over` to the running instance named `name`; success means it was received.
base::Status hand_over_to_primary(const std::string& name, const HandOver& hand_over);

}  // namespace rorer_edazuri::platform
