/*
 * Picks a content type from the first bytes of a file, and from its name when the bytes say
 * nothing. content_type_for drives the decision: sniff_content_type tries the fixed signatures,
 * then the RIFF formats, then markup, and an empty view at each stage means that the next one is
 * asked. The name lookup comes last and always gives an answer, so callers never receive an empty
 * type.
 */
#include "app/context/content_type.h"

#include <array>

#include "base/text.h"

namespace rorer_edazuri::context {

namespace {

// The length is tested first, because substr throws when the start lies beyond the end. Content
// shorter than the signature simply does not match.
bool has_prefix_at(std::string_view content, std::size_t at, std::string_view magic) {
  return content.size() >= at + magic.size() && content.substr(at, magic.size()) == magic;
}

using namespace std::string_view_literals;

struct Signature {
  std::size_t offset;
  // The magic values are written as sv literals so that their zero bytes count:
  // "\x00\x01\x00\x00\x00" stays five bytes long, where a conversion from a plain C string would
  // stop at the first zero.
  std::string_view magic;
  std::string_view type;
};

// Binary signatures, most specific first.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "%PDF"sv, "application/pdf"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
    Signature{0, "\x00" "asm"sv, "application/wasm"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
    Signature{4, "ftyp"sv, "video/mp4"sv},
};

// RIFF files share their first four bytes; the next four hold a size, so the actual format is told
// by the name at offset 8.
std::string_view sniff_riff(std::string_view content) {
  if (!has_prefix_at(content, 0, "RIFF")) return {};
  if (has_prefix_at(content, 8, "WEBP")) return "image/webp";
  if (has_prefix_at(content, 8, "WAVE")) return "audio/x-wav";
  if (has_prefix_at(content, 8, "AVI ")) return "video/x-msvideo";
  return {};
}

// Markup, after leading white space and an optional byte-order mark, case-insensitively.
std::string_view sniff_markup(std::string_view content) {
  // The byte-order mark has to go before the white space loop, which would otherwise stop at its
  // first byte.
  if (content.starts_with("\xef\xbb\xbf")) content.remove_prefix(3);
  std::size_t i = 0;
  while (i < content.size() && base::is_ascii_whitespace(content[i])) ++i;
  const std::string_view rest = content.substr(i);
  static constexpr std::array kHtmlStarts = {"<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv,
                                            "<script"sv, "<iframe"sv, "<h1"sv, "<div"sv, "<font"sv,
                                            "<table"sv, "<a"sv, "<style"sv, "<title"sv, "<b"sv,
                                            "<br"sv, "<p"sv, "<!--"sv};
  // A short start may match the beginning of a longer tag, so a failed end test moves on to the
  // next start instead of giving up. For "<br>", "<b" matches but is followed by "r"; the later
  // "<br" is followed by ">" and gives "text/html".
  for (std::string_view start : kHtmlStarts) {
    if (!base::starts_with_ignore_ascii_case(rest, start)) continue;
    // The tag name must end here ("<p>" is a paragraph, "<pre" is not this rule's business).
    if (start == "<!--"sv) return "text/html";
    // Content that stops right after the tag name has no character to test and does not count as
    // HTML.
    if (rest.size() > start.size()) {
      const char next = rest[start.size()];
      if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r' || next == '/') {
        return "text/html";
      }
    }
  }
  // Unlike the HTML starts, this comparison is case-sensitive.
  if (rest.starts_with("<?xml")) return "application/xml";
  return {};
}

}  // namespace

std::string_view sniff_content_type(std::string_view content) {
  for (const auto& sig : kSignatures) {
    if (has_prefix_at(content, sig.offset, sig.magic)) return sig.type;
  }
  if (auto riff = sniff_riff(content); !riff.empty()) return riff;
  return sniff_markup(content);
}

std::string_view content_type_for_name(std::string_view requested_path) {
  // Only the last path segment is examined, so a dot in a folder name is not taken for an
  // extension: "v1.2/readme" has none.
  const std::size_t slash = requested_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? requested_path : requested_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The text after the last dot counts, in lower case: "app.min.JS" gives "js".
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  struct ByExtension {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array kTypes = {
      ByExtension{"css", "text/css"},         ByExtension{"less", "text/css"},
      ByExtension{"sass", "text/css"},        ByExtension{"styl", "text/css"},
      ByExtension{"csv", "text/csv"},         ByExtension{"html", "text/html"},
      ByExtension{"ico", "image/vnd.microsoft.icon"},
      ByExtension{"js", "text/javascript"},   ByExtension{"mjs", "text/javascript"},
      ByExtension{"json", "application/json"}, ByExtension{"jsonld", "application/ld+json"},
      ByExtension{"mp4", "video/mp4"},        ByExtension{"bin", "application/octet-stream"},
      ByExtension{"rtf", "application/rtf"},  ByExtension{"svg", "image/svg+xml"},
      ByExtension{"txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    if (entry.ext == ext) return entry.type;
  }
  return "text/html";
}

std::string_view content_type_for(std::string_view requested_path, std::string_view content) {
  // An SVG file may open with "<?xml", which the signature step would report as "application/xml";
  // skipping that step lets the name give "image/svg+xml".
  if (!requested_path.ends_with(".svg")) {
    if (auto sniffed = sniff_content_type(content); !sniffed.empty()) return sniffed;
  }
  return content_type_for_name(requested_path);
}

}  // namespace rorer_edazuri::context
