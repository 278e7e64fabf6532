#pragma once
// The headless desktop's services: dialogs answered from a script, a clipboard in memory, and
// notifications and opened addresses recorded for tests to read.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/services.h"

namespace rorer_edazuri::host::headless {

// Dialogs answered from a script: each dialog takes the next scripted answer of its kind; with none
// left, it is cancelled. Every dialog shown is recorded.
class ScriptedDialogs final : public DialogService {
 public:
  void answer_message(bool ok);
  // Chosen paths; none is a cancel.
  void answer_pick(std::vector<std::filesystem::path> paths);
  void answer_pick_outcome(PickOutcome outcome);
  bool message(const MessageDialog& dialog) override;
  PickOutcome pick(const FileDialog& dialog) override;
  std::vector<MessageDialog> messages_shown() const;
  std::vector<FileDialog> pickers_shown() const;

 private:
  mutable std::mutex mutex_;
  std::deque<bool> message_answers_;
  std::deque<PickOutcome> pick_answers_;
  std::vector<MessageDialog> messages_;
  std::vector<FileDialog> pickers_;
};

class MemoryClipboard final : public ClipboardService {
 public:
  base::Status write_text(const std::string& text) override;
  base::Result<std::optional<std::string>> read_text() override;
  base::Result<std::optional<std::string>> read_png() override;
  base::Result<std::vector<std::filesystem::path>> read_files() override;
  void put_png(std::string png);
  void put_files(std::vector<std::filesystem::path> files);

 private:
  std::mutex mutex_;
  std::optional<std::string> text_, png_;
  std::vector<std::filesystem::path> files_;
};

class RecordingNotifications final : public NotificationService {
 public:
  base::Status notify(const std::string& title, const std::string& body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class RecordingOpener final : public SystemOpener {
 public:
  base::Status open_url(const std::string& url) override;
  base::Status open_path(const std::filesystem::path& path, const std::optional<std::string>& with) override;
  base::Status reveal(const std::filesystem::path& path) override;
  // "url <u>", "path <p>" or "path <p> with <program>", "reveal <p>", in order.
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace rorer_edazuri::host::headless
