#pragma once
// Installs a logger that keeps every record in memory for the life of the object.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace rorer_edazuri::testkit {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturedLog {
 public:
  explicit CapturedLog(log::Level max_level = log::Level::Info);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogRecord> records() const;
  // Whether a record at `level` holds `fragment` in its message.
  bool contains(log::Level level, const std::string& fragment) const;
  bool contains(const std::string& fragment) const;
  std::vector<std::string> messages() const;

  struct Store {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace rorer_edazuri::testkit
