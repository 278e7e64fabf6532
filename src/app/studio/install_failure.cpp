/*
 * Collects what the installer's output reveals about a failure and condenses it into one user
 * message with a disk-full flag. Each line passes through note_output_line for step markers and
 * security blocks, plain lines also go to record_output_line, and marker lines set or clear the
 * error texts. When the run has failed, summary picks the most specific text still held and
 * appends the security sentence. The methods take no lock themselves, so threads that share one
 * state must go through the mutex of SharedFailureState. Text is redacted before it is cut and
 * stored.
 */
#include "app/studio/install_failure.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/diagnostics/redaction.h"
#include "app/diagnostics/state.h"
#include "app/studio/install_watchdog.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::install {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::install";
constexpr std::string_view kErrorIdField = "FullyQualifiedErrorId";
// Looked for in the fallback error text with its case as written; a hit sets the disk-full flag of
// that text.
constexpr std::string_view kFallbackDiskFullNeedle = "so the disk is full";

// Windows' wording and error numbers, and what Linux tools print for ENOSPC (cp, mkdir, Python's
// OSError all use the C library's "No space left on device").
bool speaks_of_full_disk(std::string_view text) {
  // The needles are in lower case because the text is lowered first. The closing parenthesis
  // belongs to the number needles, so "(os error 1120)" does not match 112.
  std::string lower = base::ascii_lower(text);
  return lower.find("not enough space on the disk") != std::string::npos ||
         lower.find("(os error 112)") != std::string::npos || lower.find("(os error 39)") != std::string::npos ||
         lower.find("no space left on device") != std::string::npos;
}

// Gives the stream on which the second copy of a clear token is expected.
Stream other(Stream stream) { return stream == Stream::out ? Stream::err : Stream::out; }

// Skips Unicode white space from `at` on.
std::size_t skip_space(std::string_view text, std::size_t at) {
  // Trimming shortens the view at its front alone, so the difference in sizes is the index of the
  // first character kept, or the text's size when nothing but white space is left. `at` may equal
  // the size but must not exceed it, or substr throws.
  std::string_view rest = base::trim_start(text.substr(at));
  return text.size() - rest.size();
}

}  // namespace

std::string cut_to_limit(std::string_view text) {
  if (text.size() <= kStoredTextBytes) return std::string(text);
  // The text is longer than the limit here, so text[cut] is a valid index. The loop steps back
  // over UTF-8 continuation bytes: with a three-byte character starting at byte 999, text[1000] is
  // a continuation byte, cut drops to 999 and the whole character is left out.
  std::size_t cut = kStoredTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// A failed attempt resumes right behind the field name just tried, so a later occurrence can still
// match. The end of the id is checked too: "ScriptContainedMaliciousContent,Foo" matches, while
// "ScriptContainedMaliciousContentFoo" does not.
bool has_error_id(std::string_view text, std::string_view id) {
  std::size_t from = 0;
  for (std::size_t at = text.find(kErrorIdField, from); at != std::string_view::npos;
       at = text.find(kErrorIdField, from)) {
    from = at + kErrorIdField.size();
    std::size_t i = skip_space(text, from);
    if (i >= text.size() || text[i] != ':') continue;
    i = skip_space(text, i + 1);
    if (text.substr(i, id.size()) != id) continue;
    i += id.size();
    if (i == text.size() || text[i] == ',') return true;
    // White space after the id: the rest, trimmed at its start, must be shorter.
    if (skip_space(text, i) > i) return true;
  }
  return false;
}

std::string InstallFailureState::redact_and_cut(std::string_view text) {
  // Only a little more than is kept is looked at, so a long line costs no more than a short one
  // and a secret across the cut is still recognised.
  constexpr std::size_t kLookahead = 4096;
  // Up to 5096 bytes are redacted and the cut comes last, so the stored limit holds even if
  // redaction changes the length.
  return cut_to_limit(diagnostics::redaction::redact_secrets(diagnostics::utf8_prefix_bytes(text, kStoredTextBytes + kLookahead)));
}

void InstallFailureState::note_output_line(Stream stream, std::string_view line) {
  // The flag stays set for the rest of the state's life, even across clear markers; it decides
  // whether the security text says that components may already be installed.
  if (stream == Stream::out && line.starts_with(install_watchdog::kStepMarker)) steps_seen_ = true;
  // The first block recognised wins, and later ids are ignored until clear_errors resets it.
  if (security_block_ == SecurityBlock::none) {
    if (has_error_id(line, kMaliciousContentId)) {
      security_block_ = SecurityBlock::security_software;
    } else if (has_error_id(line, kAdminBlockedId)) {
      security_block_ = SecurityBlock::machine_policy;
    }
  }
}

void InstallFailureState::record_output_line(Stream stream, std::string_view line) {
  std::string_view trimmed = base::trim(line);
  if (trimmed.empty()) return;
  std::string text = redact_and_cut(trimmed);
  // The newest disk-full line is kept apart from the recent ones, so eight later lines cannot push
  // it out before an error marker asks for context. It copies the text, which the next statement
  // moves away.
  if (speaks_of_full_disk(text)) disk_full_line_ = StoredLine{text, stream};
  recent_lines_.push_back(StoredLine{std::move(text), stream});
  while (recent_lines_.size() > kRecentLineLimit) recent_lines_.erase(recent_lines_.begin());
}

void InstallFailureState::clear_stream_output(Stream stream) {
  std::erase_if(recent_lines_, [stream](const StoredLine& line) { return line.stream == stream; });
  if (disk_full_line_ && disk_full_line_->stream == stream) disk_full_line_.reset();
}

void InstallFailureState::clear_errors(Stream stream, std::string_view token) {
  // Looks for a first copy of this token on the other stream. If "t1" came on standard error, {t1,
  // err} holds 1 and the block was reset then; "t1" on standard output now uses that entry up, and
  // a block noted between the two copies survives.
  auto pending = clear_tokens_.find({std::string(token), other(stream)});
  if (pending != clear_tokens_.end() && pending->second > 0) {
    // The second copy of a token written to both streams: the block seen since stays.
    --pending->second;
  } else {
    ++clear_tokens_[{std::string(token), stream}];
    security_block_ = SecurityBlock::none;
  }
  std::erase_if(clear_tokens_, [](const auto& entry) { return entry.second == 0; });
  // Tokens whose second copy never arrives would pile up, so past 64 entries the pairing is
  // forgotten. A second copy arriving after that counts as a first one and resets the block again.
  if (clear_tokens_.size() > kClearTokenLimit) clear_tokens_.clear();
  // The two streams are read independently, so a clear on one must not drop an error that came
  // from the other.
  if (error_stream_ == stream) {
    error_.reset();
    error_stream_.reset();
    error_disk_full_ = false;
  }
  // The fallback text arrives on standard output, so a clear on that stream alone removes it.
  if (stream == Stream::out) {
    default_error_.reset();
    default_disk_full_ = false;
  }
  clear_stream_output(stream);
}

void InstallFailureState::set_error(std::string_view text) {
  std::string_view trimmed = base::trim(text);
  // A blank text leaves the earlier error in place.
  if (trimmed.empty()) return;
  error_ = redact_and_cut(trimmed);
  error_stream_ = Stream::out;
  error_disk_full_ = false;
}

void InstallFailureState::set_error_with_context(Stream stream, std::string_view text) {
  std::string_view summary = base::trim(text);
  std::optional<std::string> context;
  bool disk_full_context = false;
  // A disk-full line of this stream is preferred to its newest line, since output after it often
  // hides the cause. Summary "Copy failed" with the line "No space left on device" becomes "Copy
  // failed: No space left on device", with the flag set.
  if (disk_full_line_ && disk_full_line_->stream == stream) {
    context = disk_full_line_->text;
    disk_full_context = true;
  } else {
    for (auto it = recent_lines_.rbegin(); it != recent_lines_.rend(); ++it) {
      if (it->stream == stream) {
        context = it->text;
        break;
      }
    }
  }
  if (!context) {
    // With neither summary nor context there is nothing to store, and the earlier error and its
    // flag remain.
    if (summary.empty()) return;
    error_ = redact_and_cut(summary);
  } else if (summary.empty() || summary == *context) {
    // The context was redacted and cut when it was recorded, so it can be stored as it is; an
    // equal summary is not repeated.
    error_ = *context;
  } else {
    // The summary is still raw and the joined text may pass the limit, so the whole goes through
    // redaction and cutting again.
    error_ = redact_and_cut(fmt::format("{}: {}", summary, *context));
  }
  error_stream_ = stream;
  error_disk_full_ = context.has_value() && disk_full_context;
}

void InstallFailureState::set_default_error(std::string_view text) {
  std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return;
  default_error_ = redact_and_cut(trimmed);
  // The uncut text is searched, so the phrase counts even where it lies beyond the 1000 bytes
  // stored.
  default_disk_full_ = trimmed.find(kFallbackDiskFullNeedle) != std::string_view::npos;
}

std::optional<std::string> check_script_readable(const std::filesystem::path& script) {
  // Reading one byte tells a file from a folder of that name, which opens but cannot be read.
  // Close-on-exec ("e"), like every descriptor of the shell: a program started meanwhile must
  // not keep it.
  errno = 0;
  if (std::FILE* file = std::fopen(script.c_str(), "rbe")) {
    std::fgetc(file);
    // An empty script counts as readable: end of file makes fgetc return EOF without setting the
    // error indicator.
    const bool readable = !std::ferror(file);
    // Saved before fclose, which may change errno.
    const int read_error = errno;
    std::fclose(file);
    if (readable) return std::nullopt;
    errno = read_error;
  }
  // Should the library have left errno at zero, the log still gets a meaningful reason.
  int error = errno != 0 ? errno : ENOENT;
  log::warn(kLogTarget, "[install] cannot open {}: {}", script.string(),
            std::error_code(error, std::generic_category()).message());
  return fmt::format(
      "Installation failed: {}, which BRIX Bot needs to finish setting up, is missing or cannot be read. Security "
      "software may have quarantined or blocked it. Restore it from quarantine or reinstall BRIX Bot, then try again.",
      base::utf8_lossy(script.string()));
}

// The wording depends on whether a step marker was seen, because it tells the user if anything may
// have been installed. No block gives an empty text.
std::string_view security_text(SecurityBlock block, bool steps_seen) {
  switch (block) {
    case SecurityBlock::none:
      return {};
    case SecurityBlock::security_software:
      return steps_seen
                 ? "Security software blocked part of the installer, so setup did not finish and some components may "
                   "already be installed. This is usually a false positive: reinstall from an official BRIX Bot "
                   "package, and if an unmodified copy is still blocked, update your security product's definitions "
                   "or report it to your vendor. Do not disable endpoint protection."
                 : "Security software blocked the installer before it started, so no installation steps ran; only "
                   "diagnostic logs may have been written. This is usually a false positive: reinstall from an "
                   "official BRIX Bot package, and if an unmodified copy is still blocked, update your security "
                   "product's definitions or report it to your vendor. Do not disable endpoint protection.";
    case SecurityBlock::machine_policy:
      return steps_seen ? "This machine's security policy blocked part of the installer, so setup did not finish and "
                          "some components may already be installed. Ask whoever manages the device to allow it."
                        : "This machine's security policy blocked the installer before it started, so no installation "
                          "steps ran. Ask whoever manages the device to allow it.";
  }
  return {};
}

InstallFailure exit_code_failure(std::int32_t exit_code) {
  return {fmt::format("Installation failed with exit code {}. Open the installer logs for details.", exit_code), false};
}

// Sources are tried from the most to the least specific: explicit error, fallback error,
// unreadable script, newest output line, exit code. An explicit "pip failed" gives "Installation
// failed: pip failed" whatever the exit code is.
InstallFailure InstallFailureState::summary(std::int32_t exit_code, const std::filesystem::path& script) const {
  std::optional<std::string> detail;
  if (error_) {
    detail = error_;
  } else if (default_error_) {
    detail = default_error_;
  } else if (security_block_ == SecurityBlock::none) {
    // With a security block known, the script is not probed, as the block already explains the
    // failure. The returned message carries its own "Installation failed: " and so bypasses the
    // prefix below.
    if (auto unreadable = check_script_readable(script)) return {*unreadable, false};
  }
  if (!detail && !error_ && !default_error_ && !recent_lines_.empty()) detail = recent_lines_.back().text;
  InstallFailure failure = detail ? InstallFailure{"Installation failed: " + *detail, false} : exit_code_failure(exit_code);
  if (security_block_ != SecurityBlock::none) {
    failure.message += " ";
    failure.message += security_text(security_block_, steps_seen_);
  }
  // The flag must come from the same text as the message; it stays false when that came from a
  // recent line or the exit code.
  if (error_) {
    failure.disk_full = error_disk_full_;
  } else if (default_error_) {
    failure.disk_full = default_disk_full_;
  }
  return failure;
}

}  // namespace rorer_edazuri::install
