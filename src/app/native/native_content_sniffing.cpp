/*
 * Recognises files by their bytes where the extension alone would mislead. Each looks_like_ check
 * tests the extension first and then a signature at a fixed offset; old tracker modules without a
 * signature are judged by whether their headers and pattern area are plausible. find_boxes walks
 * one level of an ISO media file, and is_audio_only_3gp nests it to get from the movie down to the
 * track handlers. byte_at, be16 and be_n check no bounds, so a caller has to establish the size
 * before reading.
 */
#include "app/native/native_content_sniffing.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace rorer_edazuri::native_path_policy {

namespace {

// The cast to unsigned keeps bytes of 0x80 and above from turning negative when they are compared
// or shifted.
std::uint8_t byte_at(std::string_view content, std::size_t offset) {
  return static_cast<std::uint8_t>(content[offset]);
}

// Big-endian: the bytes 0x01 0x02 give 258.
std::uint32_t be16(std::string_view content, std::size_t offset) {
  return (std::uint32_t{byte_at(content, offset)} << 8) | byte_at(content, offset + 1);
}

// At most 8 bytes fit; with more, the first ones would be shifted out of the value.
std::uint64_t be_n(std::string_view content, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | byte_at(content, offset + i);
  return value;
}

bool starts_with_bytes(std::string_view content, std::string_view prefix) { return content.starts_with(prefix); }

// Raising low to '1' refuses a leading zero, so a tag such as 08CH does not pass.
bool is_digit(char c, char low = '0') { return c >= low && c <= '9'; }

// The signatures a tracker module carries at offset 1080.
bool tracker_signature(std::string_view tag) {
  static constexpr std::array<std::string_view, 19> kTexts{"M.K.", "M!K!", "!PM!", "PATT", "NSMS", "LARD", "M&K!",
                                                           "FEST", "N.T.", "OKTA", "OCTA", "CD81", "CD61", "FLT4",
                                                           "FLT8", "EXO4", "EXO8", ".M.K", "WARD"};
  // The tag is exactly four bytes, as cut by looks_like_tracker_module, so indexing up to tag[3]
  // stays in bounds.
  if (std::find(kTexts.begin(), kTexts.end(), tag) != kTexts.end()) return true;
  // The explicit length matters: a view made from the plain literal would end at its first zero
  // byte.
  if ((tag[0] == '\x4d' || tag[0] == '\x38') && tag.substr(1) == std::string_view("\0\0\0", 3)) return true;
  if (is_digit(tag[0], '1') && tag.substr(1) == "CHN") return true;
  if (is_digit(tag[0], '1') && is_digit(tag[1]) && (tag.substr(2) == "CH" || tag.substr(2) == "CN")) return true;
  if (tag.substr(0, 3) == "FA0" && tag[3] >= '4' && tag[3] <= '8') return true;
  return tag.substr(0, 3) == "TDZ" && is_digit(tag[3], '1');
}

// The Amiga periods a note of an original fifteen-sample module may have.
bool is_known_period(std::uint32_t period) {
  // Has to stay in ascending order, because the lookup is a binary search.
  static constexpr std::array<std::uint16_t, 51> kPeriods{
      113, 120, 127, 135, 143, 151, 160, 162, 170, 180, 190, 191, 202, 214, 226, 227, 240,
      254, 269, 270, 285, 286, 300, 302, 320, 321, 339, 340, 360, 381, 404, 428, 429, 453,
      480, 508, 509, 538, 539, 570, 571, 604, 640, 641, 678, 679, 720, 762, 763, 808, 856};
  return std::binary_search(kPeriods.begin(), kPeriods.end(), period);
}

// The old fifteen-sample layout has no signature: its sample headers, order table and pattern
// cells must all look sane, and the size must fit what they describe.
bool fifteen_sample_layout(std::string_view content) {
  std::uint64_t sample_bytes = 0;
  // The fixed part takes 600 bytes, which the caller has checked: fifteen headers of 30 bytes from
  // offset 20, the song length at 470 and 128 order entries from 472 to 599.
  for (std::size_t i = 0; i < 15; ++i) {
    const std::size_t base = 30 * i;
    if (byte_at(content, 44 + base) > 15 || byte_at(content, 45 + base) > 64) return false;
    const std::uint32_t length = be16(content, 42 + base);
    if (length > 32768 || be16(content, 48 + base) > 32768) return false;
    // The loop start is stored in bytes while the length counts 16-bit words, so it is halved
    // before they are compared.
    const std::uint32_t loop_start = be16(content, 46 + base) / 2;
    if (loop_start > length) return false;
    // A sample with data has to loop from before its end: with length 100, a stored start of 198
    // passes (99) and 200 is refused. An empty sample needs a stored zero; the unhalved value is
    // tested because a 1 would vanish in the halving.
    if (length != 0 ? loop_start == length : be16(content, 46 + base) != 0) return false;
    sample_bytes += 2ull * length;
  }
  if (sample_bytes < 8) return false;
  const std::size_t song_length = byte_at(content, 470);
  if (song_length < 1 || song_length > 128) return false;
  std::size_t max_all = 0;
  std::size_t max_song = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::size_t pattern = byte_at(content, 472 + i);
    if (pattern >= 128) return false;
    max_all = std::max(max_all, pattern);
    if (i < song_length) max_song = std::max(max_song, pattern);
  }
  const std::uint64_t size = content.size();
  const std::uint64_t all_patterns = 600 + 1024 * (max_all + 1) + sample_bytes;
  const std::uint64_t song_patterns = 600 + 1024 * (max_song + 1) + sample_bytes;
  // The pattern count comes from all 128 order entries, unless the file is too short for that and
  // fits the played entries to the byte. With 1000 sample bytes, max_all 5 and max_song 3, a file
  // of 600 + 4096 + 1000 = 5696 bytes counts as four patterns; one of 5697 bytes is measured
  // against six and refused.
  const bool song_only = size < all_patterns && size == song_patterns;
  const std::uint64_t expected = song_only ? song_patterns : all_patterns;
  const std::uint64_t patterns = song_only ? max_song + 1 : max_all + 1;
  const std::uint64_t cells_end = 600 + 1024 * patterns;
  // The pattern cells have to be there in full, since the loop below reads them, but the samples
  // may be cut short: of 7744 expected bytes 7201 are enough.
  if (size < cells_end || size < expected * 93 / 100) return false;
  int invalid = 0;
  for (std::size_t at = 600; at < cells_end; at += 4) {
    const std::uint8_t first = byte_at(content, at);
    if (first > 15) ++invalid;
    // The low four bits of the first byte and the whole second byte form the period: 0x01 0xAC
    // gives 428. Zero means a cell without a note.
    const std::uint32_t period = (std::uint32_t{first} & 0x0f) * 256 + byte_at(content, at + 1);
    if (period != 0 && !is_known_period(period)) ++invalid;
    // Up to 22 violations are tolerated over the whole pattern area, and one cell can add two of
    // them.
    if (invalid > 22) return false;
  }
  return true;
}

}  // namespace

bool is_transport_stream_extension(std::string_view ext) { return ext == "ts" || ext == "mts"; }
bool is_office_template_extension(std::string_view ext) { return ext == "dot" || ext == "pot"; }

bool looks_like_binary_plist(std::string_view ext, std::string_view content) {
  return (ext == "plist" || ext == "strings") && starts_with_bytes(content, "bplist00");
}

bool looks_like_vobsub(std::string_view ext, std::string_view content) {
  // The length is given because the literal starts with a zero byte: without it the prefix would
  // be empty and match any content.
  return ext == "sub" && starts_with_bytes(content, std::string_view("\x00\x00\x01\xba", 4));
}

bool looks_like_fortran_module(std::string_view ext, std::string_view content) {
  return ext == "mod" && starts_with_bytes(content, "\x1f\x8b");
}

bool looks_like_tracker_module(std::string_view ext, std::string_view content) {
  if (ext != "mod") return false;
  // The signature fills offsets 1080 to 1083, hence the 1084 bytes. A longer file with an unknown
  // tag still gets the layout check below.
  if (content.size() >= 1084 && tracker_signature(content.substr(1080, 4))) return true;
  if (content.size() < 600) return false;
  return fifteen_sample_layout(content);
}

bool looks_like_ole_template(std::string_view ext, std::string_view content) {
  return is_office_template_extension(ext) && starts_with_bytes(content, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1");
}

// Any extension other than pot gives the Word type, even an unrelated one.
std::string_view ole_template_mime_type(std::string_view ext) {
  return ext == "pot" ? "application/vnd.ms-powerpoint" : "application/msword";
}

bool looks_like_transport_stream(std::string_view ext, std::string_view content) {
  if (!is_transport_stream_extension(ext)) return false;
  auto synced = [&content](std::size_t first, std::size_t packet) {
    // One 0x47 is just the letter G, so three are required, a packet apart. The size test covers
    // the last: offset 376 for plain packets, 388 for the 192-byte ones.
    return content.size() > first + 2 * packet && content[first] == 0x47 && content[first + packet] == 0x47 &&
           content[first + 2 * packet] == 0x47;
  };
  // Plain packets of 188 bytes, or 192-byte packets whose sync byte follows a 4-byte time code (M2TS).
  return synced(0, 188) || synced(4, 192);
}

std::vector<std::string_view> find_boxes(std::string_view range, std::string_view type) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  // The subtraction cannot wrap, because a box moves the position only when it fits into what is
  // left.
  while (range.size() - at >= 8) {
    const std::uint64_t left = range.size() - at;
    std::uint64_t size = be_n(range, at, 4);
    std::uint64_t header = 8;
    if (size == 0) {
      size = left;
    } else if (size == 1) {
      if (left < 16) break;
      size = be_n(range, at + 8, 8);
      header = 16;
      // The size includes the header, so a smaller value would make the payload length below wrap
      // around.
      if (size < 16) break;
    } else if (size < 8) {
      break;
    }
    if (size > left) break;
    // The views point into the caller's bytes and are valid only as long as those are. A 24-byte
    // box with the short header yields 16 bytes.
    if (range.substr(at + 4, 4) == type) found.push_back(range.substr(at + header, size - header));
    at += size;
  }
  return found;
}

bool is_audio_only_3gp(std::string_view content) {
  bool sound = false;
  bool video = false;
  for (auto movie : find_boxes(content, "moov")) {
    for (auto track : find_boxes(movie, "trak")) {
      for (auto media : find_boxes(track, "mdia")) {
        for (auto handler : find_boxes(media, "hdlr")) {
          // The handler type follows two four-byte fields, so a payload under 12 bytes cannot hold
          // it and is passed over.
          if (handler.size() < 12) continue;
          const auto kind = handler.substr(8, 4);
          if (kind == "vide") video = true;
          if (kind == "soun") sound = true;
        }
      }
    }
  }
  // One video track outweighs any number of sound tracks, and a file without recognisable tracks
  // gives false.
  return sound && !video;
}

}  // namespace rorer_edazuri::native_path_policy
