/*
 * Stands in for the desktop's services in memory: each call is recorded or stored, and nothing
 * reaches the real system. Tests queue dialog answers beforehand and read the records afterwards.
 * Each service has its own mutex, so test and application threads may use it together, and the
 * readers hand back copies.
 */
#include "host/headless/headless_services.h"

#include <utility>

namespace rorer_edazuri::host::headless {

void ScriptedDialogs::answer_message(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers are used in the order they were queued: after true and then false, the first message
  // gets true, the second false, and a third finds the queue empty and gets false.
  message_answers_.push_back(ok);
}
void ScriptedDialogs::answer_pick(std::vector<std::filesystem::path> paths) {
  answer_pick_outcome(PickOutcome::chosen(std::move(paths)));
}
void ScriptedDialogs::answer_pick_outcome(PickOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  pick_answers_.push_back(std::move(outcome));
}
bool ScriptedDialogs::message(const MessageDialog& dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the answer is looked up, so a dialog without a scripted answer is still
  // listed.
  messages_.push_back(dialog);
  if (message_answers_.empty()) return false;
  bool answer = message_answers_.front();
  message_answers_.pop_front();
  return answer;
}
PickOutcome ScriptedDialogs::pick(const FileDialog& dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  pickers_.push_back(dialog);
  // Pickers have their own queue, so a message never uses up a picker's answer.
  if (pick_answers_.empty()) return PickOutcome::cancelled_by_user();
  auto answer = std::move(pick_answers_.front());
  pick_answers_.pop_front();
  return answer;
}
std::vector<MessageDialog> ScriptedDialogs::messages_shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}
std::vector<FileDialog> ScriptedDialogs::pickers_shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pickers_;
}

base::Status MemoryClipboard::write_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
  // The clipboard holds one kind of content at a time, so each write clears the other two. Writing
  // an empty text still counts as text: read_text() then gives an empty string, not nothing.
  png_.reset();
  files_.clear();
  return {};
}
base::Result<std::optional<std::string>> MemoryClipboard::read_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}
base::Result<std::optional<std::string>> MemoryClipboard::read_png() {
  std::lock_guard<std::mutex> lock(mutex_);
  return png_;
}
base::Result<std::vector<std::filesystem::path>> MemoryClipboard::read_files() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}
void MemoryClipboard::put_png(std::string png) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.reset();
  files_.clear();
  png_ = std::move(png);
}
void MemoryClipboard::put_files(std::vector<std::filesystem::path> files) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.reset();
  png_.reset();
  files_ = std::move(files);
}

base::Status RecordingNotifications::notify(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept as title and body, in the order shown.
  shown_.emplace_back(title, body);
  return {};
}
std::vector<std::pair<std::string, std::string>> RecordingNotifications::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

base::Status RecordingOpener::open_url(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The three kinds of request share one list, so a test can check their order across kinds.
  requests_.push_back("url " + url);
  return {};
}
base::Status RecordingOpener::open_path(const std::filesystem::path& path, const std::optional<std::string>& with) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Opening /tmp/a with vim is recorded as "path /tmp/a with vim"; without a program the entry
  // ends after the path.
  requests_.push_back("path " + path.string() + (with ? " with " + *with : std::string()));
  return {};
}
base::Status RecordingOpener::reveal(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back("reveal " + path.string());
  return {};
}
std::vector<std::string> RecordingOpener::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace rorer_edazuri::host::headless
