/*
 * Turns a typed browser event into the JSON record sent to the main webview, and writes the
 * TypeScript type that describes those records. Both walk the same Event::keys() tuple, so a key
 * added to an event appears in its record and in the type together. For a record, std::visit picks
 * the event's type and Writer adds its keys after the common head.
 */
#include "app/browser/browser_events.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace rorer_edazuri::browser_webview {

namespace {

base::OrderedJson head(std::string_view kind, const std::string& tab_id) {
  base::OrderedJson record = base::OrderedJson::object();
  record["kind"] = kind;
  record["tabId"] = tab_id;
  return record;
}

// An empty optional is written as null, not left out, which is what the "| null" in the front
// end's type promises.
template <class T>
base::OrderedJson or_null(const std::optional<T>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

// A download may come from a data: address of megabytes; the event carries its first 8192 bytes
// (cut on a character boundary) instead of putting all of it into every event.
std::string download_url(const std::string& url) {
  if (url.size() <= kMaxReportedUrl) return url;
  // url[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would split
  // a character, so the end moves back: for a three-byte character starting at 8191 it goes from
  // 8192 to 8191 and the character is dropped whole.
  std::size_t end = kMaxReportedUrl;
  while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
  return url.substr(0, end);
}

template <class T>
base::OrderedJson value_of(const T& value) {
  return base::OrderedJson(value);
}
template <class T>
base::OrderedJson value_of(const std::optional<T>& value) {
  return or_null(value);
}

struct Writer {
  template <class Event>
  base::OrderedJson operator()(const Event& e) const {
    auto record = head(Event::kKind, e.tab_id);
    // The comma fold runs left to right, so the record holds its keys in the order keys() lists
    // them.
    std::apply(
        [&](const auto&... key) {
          ((record[key.name] = key.cut_address ? base::OrderedJson(download_url(text_of(e.*key.member)))
                                               : value_of(e.*key.member)),
           ...);
        },
        Event::keys());
    return record;
  }

 private:
  static const std::string& text_of(const std::string& text) { return text; }
  // Both arms of the choice above are compiled for every key, so members that are not texts need
  // an overload too.
  template <class T>
  static std::string text_of(const T&) {
    return {};  // only addresses are cut, and they are texts
  }
};

// The pointer carries only the type; callers pass null and it is never read.
template <class T>
std::string front_end_type(const T*) {
  // bool has to be tested before the arithmetic case, which would also accept it and name it
  // "number".
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_arithmetic_v<T>) return "number";
  else static_assert(sizeof(T) == 0, "an event key has a type the front end's type cannot name");
}
template <class T>
std::string front_end_type(const std::optional<T>*) {
  return front_end_type(static_cast<const T*>(nullptr)) + " | null";
}

template <class Event, class Member>
std::string key_type(const event::Key<Event, Member>&) {
  return front_end_type(static_cast<const Member*>(nullptr));
}

template <class Event>
std::string front_end_alternative() {
  std::vector<std::string> members{fmt::format("kind: \"{}\"", Event::kKind), "tabId: string"};
  std::apply(
      [&](const auto&... key) {
        (members.push_back(fmt::format("{}: {}", key.name, key_type(key))), ...);
      },
      Event::keys());
  std::string line = fmt::format("  | {{ {} }}\n", fmt::join(members, "; "));
  // The 100 includes the closing newline.
  if (line.size() <= 100) return line;
  // One key a line, as a formatter would write it.
  std::string text = "  | {\n";
  for (const auto& member : members) text += "      " + member + ";\n";
  return text + "    }\n";
}

template <std::size_t... I>
std::string front_end_alternatives(std::index_sequence<I...>) {
  return (front_end_alternative<std::variant_alternative_t<I, BrowserEvent>>() + ...);
}

}  // namespace

base::OrderedJson browser_event_record(const BrowserEvent& event) { return std::visit(Writer{}, event); }

std::string front_end_event_type() {
  std::string text = fmt::format("/** One \"{}\" event: tagged by `kind`, always naming the tab. */\n", kBrowserEvent);
  text += "export type BrowserEvent =\n";
  text += front_end_alternatives(std::make_index_sequence<std::variant_size_v<BrowserEvent>>());
  // Each alternative ends in a newline, in the short and the long form alike; the last one is
  // overwritten to close the type with "};".
  text.back() = ';';
  return text + "\n";
}

void emit_browser_event(host::AppHandle& app, const BrowserEvent& event) {
  app.emit_to_ordered("main", kBrowserEvent, browser_event_record(event));
}

}  // namespace rorer_edazuri::browser_webview
