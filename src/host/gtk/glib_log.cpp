/*
 * Sends GLib's structured log messages to the shell's own log. Once installed, the writer maps a
 * message's level, gathers domain and text from its fields and writes one entry, or hands the
 * message to GLib's default writer when that level is off.
 */
#include "host/gtk/glib_log.h"

#include <mutex>
#include <string_view>

namespace rorer_edazuri::host::gtk {

namespace {

constexpr std::string_view kLog = "rorer_edazuri::host::gtk::glib";

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  // A negative length marks a null-terminated string; otherwise the bytes need no terminator.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_shell_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer user_data) {
  const log::Level ours = shell_level_of(level);
  if (!log::enabled(ours)) return g_log_writer_default(level, fields, count, user_data);
  std::string_view domain = "GLib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN" && fields[i].value != nullptr) domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  log::write(ours, kLog, std::string(domain) + ": " + std::string(message));
  // GLib ends the process after a fatal message: what it said must be in the file first.
  if (level & G_LOG_FLAG_FATAL) log::flush();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

log::Level shell_level_of(GLogLevelFlags level) {
  // Severity bits are tested from the gravest down and the fatal flag is not among them: a fatal
  // critical message is logged as Warn and then flushed.
  if (level & G_LOG_LEVEL_ERROR) return log::Level::Error;
  if (level & G_LOG_LEVEL_CRITICAL) return log::Level::Warn;
  if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

void route_glib_messages_to_log() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not reach it.
  std::call_once(once, [] { g_log_set_writer_func(write_to_shell_log, nullptr, nullptr); });
}

}  // namespace rorer_edazuri::host::gtk
