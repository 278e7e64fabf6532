/*
 * Turns requested names into file names, finds free destinations, remembers the save folder and
 * writes files so that a destination does not show half-written content. ExportTempFile carries
 * the writing: create opens a randomly named file beside the destination, append fills it, and
 * commit or commit_without_replacing syncs it and gives it the final name. Destroyed before that,
 * it deletes its file. The temporary file shares the destination's folder because a rename works
 * only within one file system. write_file_via_temp runs the whole sequence for content already in
 * memory.
 */
#include "app/native/native_file_dialogs.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/native/native_intents.h"
#include "app/native/native_pickers.h"
#include "app/native/native_refusal.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_file_dialogs";
}  // namespace

namespace rorer_edazuri::native_file_dialogs {

namespace {

constexpr std::size_t kMaxNameBytes = 240;
// Counted with the dot, so 31 bytes remain for the extension's letters.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// One character of valid UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  char32_t code = 0;
  std::size_t size = 1;
};
// Expects valid UTF-8 and a position at the start of a character; a stray continuation byte would
// be taken for a two-byte lead.
Utf8Char decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The shift keeps just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. E2 80 AE starts with 2, becomes 0x80 and ends as 0x202E.
  char32_t code = lead & (0x7F >> size);
  // The second bound keeps a character cut off at the end of the text from being read past it.
  for (std::size_t k = 1; k < size && at + k < text.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return {code, size};
}

bool is_replaced_character(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // Direction controls are invisible but reorder what is displayed: "a", U+202E, "gpj.exe" would
  // look like "aexe.jpg".
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C) {
    return true;
  }
  switch (c) {
    // Windows forbids these in file names; replacing both slashes also keeps the result a single
    // path component.
    case '/': case '\\': case ':': case '*': case '?': case '<': case '>': case '|': case '"': return true;
    default: return false;
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without its trailing Unicode white space.
std::string_view trim_unicode_end(std::string_view text) {
  // Characters are followed from the front, since their lengths are known only from their lead
  // bytes; end trails behind the last one that is not white space.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto ch = decode_at(text, at);
    at += ch.size;
    if (!is_unicode_whitespace(ch.code)) end = at;
  }
  return text.substr(0, end);
}

bool is_reserved_device_name(std::string_view base) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain) {
    if (base::equals_ignore_ascii_case(base, name)) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9 are reserved; COM0 and COM10 are not matched.
  if (base.size() != 4 || base[3] < '1' || base[3] > '9') return false;
  return base::equals_ignore_ascii_case(base.substr(0, 3), "COM") || base::equals_ignore_ascii_case(base.substr(0, 3), "LPT");
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back: "aé" cut at 2 bytes gives "a".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The last name component of a Windows path ("." components and trailing separators skipped):
// none when it is "..", or the path is only a drive or a root.
std::optional<std::string_view> last_windows_component(std::string_view path) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  // A drive prefix ("C:") is no name, and neither are a UNC share's server and share.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
    path.remove_prefix(2);
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t skipped = 0;
    std::size_t at = 2;
    // For \\srv\share\f.txt the two rounds pass srv and share and leave f.txt. A path that ends
    // sooner can put the position one past its end, which the min below catches.
    while (skipped < 2 && at <= path.size()) {
      std::size_t next = at;
      while (next < path.size() && !is_separator(path[next])) ++next;
      ++skipped;
      at = next + 1;
    }
    path.remove_prefix(std::min(at, path.size()));
  }
  // A trailing separator ends no name of its own: "dir/" names "dir", as "dir/." does.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    // The end of the path counts as a separator, so that the final part is looked at too.
    if (at == path.size() || is_separator(path[at])) {
      std::string_view part = path.substr(start, at - start);
      // A ".." does replace the earlier name, so "dir/.." ends without one, while "a/../b" still
      // gives b.
      if (!part.empty() && part != ".") last = part;
      start = at + 1;
    }
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// Something is at `path`: a file, a folder, or a link (even a dangling one, which a move without
// replacing would meet too).
bool is_taken(const fs::path& path) { return platform::link_facts(path).has_value(); }

fs::path numbered(const fs::path& folder, std::string_view name, int n) {
  const auto dot = name.rfind('.');
  // The number goes before the last extension: report.tar.gz becomes "report.tar (2).gz". Without
  // a dot, or with only a leading one as in .bashrc, it goes at the end.
  if (dot == std::string_view::npos || dot == 0 || name == "..") {
    return folder / fmt::format("{} ({})", name, n);
  }
  return folder / fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

std::string random_name_characters(std::size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // 62 letters: bytes of 248 and above are skipped, so every letter is equally likely.
  while (out.size() < count) {
    // Only 8 of the 256 byte values are skipped, so drawing twice the count nearly always fills
    // the name in one round; the outer loop covers the rest.
    for (auto byte : base::random_bytes(count * 2)) {
      if (byte < 248 && out.size() < count) out.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view requested) {
  // Invalid bytes are replaced first, because decode_at depends on valid text.
  const std::string valid = base::utf8_lossy(requested);
  std::string name;
  name.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    auto ch = decode_at(valid, at);
    if (is_replaced_character(ch.code)) {
      // A replaced character becomes one underscore, however many bytes it had.
      name.push_back('_');
    } else {
      name.append(valid, at, ch.size);
    }
    at += ch.size;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Windows drops trailing dots and blanks, so they were removed above; a request such as ".." has
  // nothing left by now.
  if (name.empty()) return "download";
  // Windows reserves device names with any extension, so only the part before the first dot is
  // compared, without its trailing blanks: "con .txt" becomes "_con .txt".
  const std::string_view base = trim_unicode_end(std::string_view(name).substr(0, name.find('.')));
  if (is_reserved_device_name(base)) name.insert(0, "_");
  // Measured after the underscore was added, so the limit holds for the final name.
  if (name.size() > kMaxNameBytes) {
    std::string_view extension;
    const auto dot = name.rfind('.');
    // An extension that is too long, or a dot that opens the name, is not kept apart; the name is
    // then simply cut at the limit.
    if (dot != std::string::npos && dot != 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
      extension = std::string_view(name).substr(dot);
    }
    // The extension's bytes are reserved first: a 300-byte ASCII name ending in .txt keeps its
    // first 236 bytes and then .txt.
    std::string cut(cut_at_boundary(name, kMaxNameBytes - extension.size()));
    cut += extension;
    name = std::move(cut);
  }
  return name;
}

std::string export_file_name(std::string_view requested) {
  auto component = last_windows_component(requested);
  if (!component || component->empty() || !base::is_valid_utf8(*component)) return std::string(kDefaultExportName);
  return std::string(*component);
}

std::string log_export_file_name(std::string_view requested) {
  std::string_view name = requested;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  // The name .zip alone fails on its leading dot, so the shortest accepted one is like a.zip. The
  // ending is case-sensitive: LOGS.ZIP gets the default name.
  const bool plain = name.size() >= 4 && name.find('\0') == std::string_view::npos && !name.starts_with('.') &&
                     name.ends_with(".zip");
  return plain ? std::string(name) : std::string(kDefaultLogArchiveName);
}

base::Result<fs::path> unique_destination_path(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / std::string(name);
  // This holds only for the moment of asking. Another program may take the name before the file is
  // written; commit_without_replacing reports that, and next_free_destination can then go on from
  // the last number.
  if (!is_taken(candidate)) return candidate;
  return next_free_destination(folder, name, 1);
}

base::Result<fs::path> next_free_destination(const fs::path& folder, std::string_view name, int after) {
  // The plain name counts as the first, so numbering starts at 2; with after at 4 the search goes
  // on at 5.
  for (int n = std::max(after + 1, 2); n <= kHighestFreeNameNumber; ++n) {
    fs::path candidate = numbered(folder, name, n);
    if (!is_taken(candidate)) return candidate;
  }
  return native_refusal::refuse(kRefusalLog, fmt::format("Could not find a free name for {} in {}", name, display_path(folder)));
}

std::string display_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // A path that cannot be resolved, for instance because it does not exist, is shown as it was
  // given.
  return native_intents::display_path_text(ec ? path : canonical);
}

std::string saved_file_name(const fs::path& destination) {
  const std::string name = destination.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::string(kUnnamedExport);
  return name;
}

std::optional<fs::path> load_save_dir(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  auto text = platform::read_small_file(*config_dir / std::string(kSaveDirFileName), 64 * 1024);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
  fs::path folder(*text);
  // A relative folder would depend on the working directory of the moment, so it counts as none
  // remembered.
  if (text->empty() || !folder.is_absolute()) return std::nullopt;
  auto facts = platform::file_facts(folder);
  // The folder may have been removed or replaced by a file since it was written down.
  if (!facts || facts->type != platform::FileFacts::Type::directory) return std::nullopt;
  return folder;
}

void remember_save_dir(const fs::path& config_dir, const fs::path& saved_file) {
  const fs::path folder = saved_file.parent_path();
  // load_save_dir would refuse a relative or non-UTF-8 folder, so it is not written and the one
  // remembered before stays.
  if (folder.empty() || !folder.is_absolute() || !base::is_valid_utf8(folder.native())) return;
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  // Failures stay silent here: the user's file is already saved, and only the next dialog's
  // starting folder is affected.
  if (ec) return;
  (void)base::atomic_write(config_dir / std::string(kSaveDirFileName), folder.native());
}

std::string random_hex64() { return base::to_hex(base::random_bytes(8)); }

// Each part is 8 random bytes as 16 hex digits, which makes 64 digits and 256 random bits.
std::string random_token64() { return random_hex64() + random_hex64() + random_hex64() + random_hex64(); }

// ---- the temporary file ----

base::Result<ExportTempFile> ExportTempFile::create(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  // A bare file name has an empty parent and means the working directory.
  if (folder.empty()) folder = ".";
  std::string last_error = "every random name was taken";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path temp = folder / (std::string(kTempPrefix) + random_name_characters(6));
    bool taken = false;
    // Exclusive creation fails on an existing file or link instead of opening it, so nobody else's
    // content is written over.
    auto file = platform::NewFile::create_exclusive(temp, 0644, &taken);
    if (file) return ExportTempFile(std::move(*file), std::move(temp), destination);
    last_error = file.error();
    // Only a name collision is worth another try; a missing folder or a denied permission would
    // fail the same way under any name.
    if (!taken) break;
  }
  return native_refusal::refuse(kRefusalLog, fmt::format("Failed to prepare {}: {}", base::utf8_lossy(destination.native()), last_error));
}

// The source is marked as moved, so that its destructor leaves alone the file that now belongs to
// this object.
ExportTempFile::ExportTempFile(ExportTempFile&& other) noexcept
    : file_(std::move(other.file_)),
      temp_path_(std::move(other.temp_path_)),
      destination_(std::move(other.destination_)),
      length_(other.length_),
      moved_(std::exchange(other.moved_, true)) {}

ExportTempFile& ExportTempFile::operator=(ExportTempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed and deleted first; otherwise it would stay behind with no
    // owner.
    discard();
    file_ = std::move(other.file_);
    temp_path_ = std::move(other.temp_path_);
    destination_ = std::move(other.destination_);
    length_ = other.length_;
    moved_ = std::exchange(other.moved_, true);
  }
  return *this;
}

ExportTempFile::~ExportTempFile() { discard(); }

// May run more than once: moved_ is set at the end, so a later call, such as the destructor's,
// does not delete by that path again.
void ExportTempFile::discard() {
  (void)file_.close();
  if (!moved_ && !temp_path_.empty()) {
    std::error_code ec;
    fs::remove(temp_path_, ec);
  }
  moved_ = true;
}

base::Error ExportTempFile::save_error(std::string_view what) const {
  return native_refusal::refuse(kRefusalLog, fmt::format("Failed to save {}: {}", base::utf8_lossy(destination_.native()), what));
}

base::Status ExportTempFile::append(std::span<const std::uint8_t> bytes, bool* broken) {
  if (broken != nullptr) *broken = false;
  // length_ counts only complete pieces and is the point a failed write is cut back to. If 20 of
  // 50 bytes land after the first 100, the file returns to 100, and a retry ends at 150.
  auto written = file_.write_all(bytes);
  if (written) {
    length_ += bytes.size();
    return {};
  }
  // Part of the piece may have landed: it goes again, so that a retry writes it once.
  if (auto cut = file_.truncate(length_); !cut && broken != nullptr) *broken = true;
  return save_error(fmt::format("{} (writing {})", written.error(), base::utf8_lossy(temp_path_.native())));
}

base::Status ExportTempFile::append(std::string_view bytes, bool* broken) { return append(base::as_bytes(bytes), broken); }

base::Status ExportTempFile::flush() {
  if (auto synced = file_.sync(); !synced) return save_error(synced.error());
  return {};
}

base::Status ExportTempFile::commit() {
  // Synced before the rename, so that a crash cannot leave the final name on content that has not
  // reached the disk.
  if (auto flushed = flush(); !flushed) return flushed;
  std::error_code ec;
  fs::rename(temp_path_, destination_, ec);
  if (ec) return save_error(ec.message());
  // From here on the temporary name is no longer this object's, and a failing close must not lead
  // to its removal.
  moved_ = true;
  if (auto closed = file_.close(); !closed) return save_error(closed.error());
  return {};
}

base::Status ExportTempFile::commit_without_replacing(bool* name_taken) {
  *name_taken = false;
  // Flushed, the complete file gets its name only while the name is free; the temporary name
  // then goes (or is already gone, renamed on a file system without hard links). The file stays
  // open until then, so a taken name can be retried under another.
  if (auto flushed = flush(); !flushed) return flushed;
  auto linked = base::link_without_replacing(temp_path_, destination_);
  // There are two ways to fail: an error of the file system, or a plain false when the name
  // exists. Only the second sets name_taken, which tells the caller that another name may work.
  if (!linked) return save_error(linked.error());
  if (!*linked) {
    *name_taken = true;
    return save_error("the name was taken meanwhile");
  }
  // Where a hard link was made, this removes only the temporary name; the content lives on under
  // the destination.
  discard();
  return {};
}

base::Result<std::optional<fs::path>> write_file_via_temp(const std::optional<fs::path>& destination,
                                                          std::string_view bytes) {
  // An empty destination is what ask_save_path gives for a cancelled dialog; it passes through as
  // a success with nothing written.
  if (!destination) return std::optional<fs::path>();
  auto temp = ExportTempFile::create(*destination);
  if (!temp) return std::move(temp).take_error();
  // Returning early destroys temp and deletes its file, so an existing destination keeps its old
  // content.
  if (auto written = temp->append(bytes); !written) return std::move(written).take_error();
  if (auto committed = temp->commit(); !committed) return std::move(committed).take_error();
  return std::optional<fs::path>(*destination);
}

base::Result<std::optional<fs::path>> ask_save_path(host::DialogService& dialogs, std::string_view proposed_name,
                                                    const std::optional<fs::path>& start_dir) {
  host::FileDialog dialog;
  dialog.kind = host::FileDialog::Kind::save_file;
  dialog.title = std::string(kSaveDialogTitle);
  dialog.file_name = std::string(proposed_name);
  dialog.start_dir = start_dir;
  dialog.filters = {save_dialog_filter(proposed_name)};
  host::PickOutcome outcome = dialogs.pick(dialog);
  switch (outcome.kind) {
    case host::PickOutcome::Kind::paths: return std::optional<fs::path>(outcome.paths.front());
    case host::PickOutcome::Kind::non_local: return native_refusal::refuse(kRefusalLog, std::string(kNotLocalText));
    case host::PickOutcome::Kind::closed: return native_refusal::refuse(kRefusalLog, std::string(kSaveDialogClosedText));
    // Cancelling leaves the switch and gives an empty optional, which callers have to tell apart
    // from an error.
    case host::PickOutcome::Kind::cancelled: break;
  }
  return std::optional<fs::path>();
}

}  // namespace rorer_edazuri::native_file_dialogs
