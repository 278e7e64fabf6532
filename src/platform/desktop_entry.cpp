/*
 * Turns a program and its arguments into an Exec value and back, and writes and reads the text of
 * a desktop entry. Two layers of escaping lie on top of each other, the quoting of each word and
 * then the escapes of the file's string values, so parsing has to undo the outer one first. A
 * value from desktop_exec_value goes into DesktopEntry::exec already escaped, and
 * desktop_entry_values gives it back raw, as parse_desktop_exec_value expects it.
 */
#include "platform/desktop_entry.h"

#include <fmt/format.h>

namespace rorer_edazuri::platform {

namespace {

// Characters that make an argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

bool is_field_code(std::string_view arg) { return arg == "%u" || arg == "%U" || arg == "%f" || arg == "%F"; }

std::string in_double_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Percent signs are doubled before the quoting test, but "%" is not reserved: 50% becomes 50%%
// without quotes. An empty argument is written as "", since a bare one would vanish between the
// spaces.
std::string word(std::string_view arg, bool always_quote) {
  if (is_field_code(arg)) return std::string(arg);
  std::string doubled;
  for (char c : arg) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  bool needs_quotes = always_quote || doubled.empty() || doubled.find_first_of(kReserved) != std::string::npos;
  return needs_quotes ? in_double_quotes(doubled) : doubled;
}

// The escapes of a string value of the file: a backslash and the control characters.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}


// Text values hold no line breaks: one would start a line of its own.
std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string unescape_key_file_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash with nothing after it is kept, which also keeps the ++i below within the text.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // An unknown escape keeps its backslash because the quote layer may still need it: \$ must
        // reach the word splitting whole.
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

std::string desktop_exec_value(const LaunchCommand& command, ProgramQuoting quoting) {
  std::string value = word(command.program.string(), quoting == ProgramQuoting::always);
  for (const auto& arg : command.args) {
    value += ' ';
    value += word(arg, false);
  }
  // Escaping comes last, over the backslashes the quoting added: the argument a$b is quoted as
  // "a\$b" and stored as "a\\$b".
  return escape_value(value);
}

base::Result<std::vector<std::string>> parse_desktop_exec_value(std::string_view raw) {
  const std::string value = unescape_key_file_value(raw);
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(current));
      current.clear();
      in_word = false;
      continue;
    }
    // Set before the quote is looked at, so that "" yields an empty word instead of none.
    in_word = true;
    if (c == '"') {
      bool closed = false;
      for (++i; i < value.size(); ++i) {
        if (value[i] == '"') {
          closed = true;
          break;
        }
        // Only a backslash before one of the four escapable characters is dropped; before any
        // other it stays as text.
        if (value[i] == '\\' && i + 1 < value.size() && kEscapedInQuotes.find(value[i + 1]) != std::string::npos) ++i;
        current += value[i];
      }
      if (!closed) return base::err(fmt::format("The command line {} has a quote that is never closed.", raw));
      // A closing quote does not end the word: a"b c"d gives the single word ab cd.
      continue;
    }
    current += c;
  }
  if (in_word) words.push_back(std::move(current));
  if (words.empty()) return base::err("The command line names no program.");
  // "%%" is a literal percent sign; a lone field code stays for the desktop to fill in.
  for (auto& w : words) {
    if (is_field_code(w)) continue;
    std::string plain;
    for (std::size_t i = 0; i < w.size(); ++i) {
      plain += w[i];
      // Skipping the second sign makes pairs collapse from left to right, so %%%% gives %% and not
      // %.
      if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == '%') ++i;
    }
    w = std::move(plain);
  }
  return words;
}

std::string format_desktop_entry(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += fmt::format("Name={}\n", escape_value(single_line(entry.name)));
  // The exec text is already escaped; escape_value here would double its backslashes.
  text += fmt::format("Exec={}\n", single_line(entry.exec));
  text += "Terminal=false\n";
  if (entry.no_display) text += "NoDisplay=true\n";
  if (!entry.mime_types.empty()) {
    text += "MimeType=";
    for (const auto& type : entry.mime_types) text += single_line(type) + ";";
    text += "\n";
  }
  for (const auto& [key, value] : entry.extra) text += fmt::format("{}={}\n", key, single_line(value));
  return text;
}

std::map<std::string, std::string> desktop_entry_values(std::string_view text) {
  std::map<std::string, std::string> values;
  bool in_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    auto value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // emplace keeps the first value when a key is repeated in the group.
    values.emplace(std::string(key), std::string(value));
  }
  return values;
}

}  // namespace rorer_edazuri::platform
