#pragma once
// Looks inside an attachment that was read, for files whose extension says text (or a document) but
// whose bytes are something else: binary property lists, VobSub subtitles, tracker music and
// compiled Fortran modules behind .mod, OLE documents behind .dot and .pot, MPEG transport streams
// behind .ts, and 3GP files that hold only sound.
//
// Each check takes the lower-cased extension (empty for none) and the bytes, and requires its own
// extension. None reads beyond the bytes given: they are the parsers of outside input.

#include <string_view>
#include <vector>

namespace rorer_edazuri::native_path_policy {

bool is_transport_stream_extension(std::string_view ext);  // ts, mts
bool is_office_template_extension(std::string_view ext);   // dot, pot

bool looks_like_binary_plist(std::string_view ext, std::string_view content);
bool looks_like_vobsub(std::string_view ext, std::string_view content);
bool looks_like_fortran_module(std::string_view ext, std::string_view content);
bool looks_like_tracker_module(std::string_view ext, std::string_view content);
bool looks_like_ole_template(std::string_view ext, std::string_view content);
// "application/vnd.ms-powerpoint" for pot, "application/msword" for dot.
std::string_view ole_template_mime_type(std::string_view ext);
bool looks_like_transport_stream(std::string_view ext, std::string_view content);

// The payloads of the ISO media boxes of type `type` found walking `range` box by box from its
// start (32-bit sizes, 64-bit sizes, and 0 for "to the end"). A box that does not fit ends the walk.
std::vector<std::string_view> find_boxes(std::string_view range, std::string_view type);
// A movie whose tracks hold sound and no video.
bool is_audio_only_3gp(std::string_view content);

}  // namespace rorer_edazuri::native_path_policy
