/*
 * Keeps log output in memory so that a test can look at what was logged. The constructor replaces
 * the installed logger with one whose sink appends to a shared store, and the destructor
 * uninstalls it. The queries work on a copy of that store, so they can run while other threads are
 * still logging.
 */
#include "support/capture_log.h"

#include <spdlog/sinks/base_sink.h>

namespace rorer_edazuri::testkit {

namespace {

log::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err: return log::Level::Error;
    case spdlog::level::warn: return log::Level::Warn;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::debug: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit MemorySink(std::shared_ptr<CapturedLog::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base sink already serializes writers with its own mutex; this one is for the readers,
    // which go straight to the store.
    std::lock_guard<std::mutex> lock(store_->mutex);
    // spdlog passes the name and text as views, so they are copied into strings that outlive the
    // call.
    store_->records.push_back({from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  // Owned jointly with CapturedLog, so the store lasts as long as either of them.
  std::shared_ptr<CapturedLog::Store> store_;
};

}  // namespace

CapturedLog::CapturedLog(log::Level max_level) : store_(std::make_shared<Store>()) {
  log::uninstall_for_tests();
  log::install({std::make_shared<MemorySink>(store_)}, max_level);
}

CapturedLog::~CapturedLog() { log::uninstall_for_tests(); }

std::vector<LogRecord> CapturedLog::records() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->records;
}

bool CapturedLog::contains(log::Level level, const std::string& fragment) const {
  for (const auto& r : records()) {
    if (r.level == level && r.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool CapturedLog::contains(const std::string& fragment) const {
  for (const auto& r : records()) {
    if (r.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> CapturedLog::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

}  // namespace rorer_edazuri::testkit
