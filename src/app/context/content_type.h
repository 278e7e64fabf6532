#pragma once
// The content type of an embedded file: the file's own signature first (images, icons, fonts,
// archives, documents, HTML and a few other formats), then the requested name's extension.

#include <string_view>

namespace rorer_edazuri::context {

// The type a signature of `content` names, or an empty view when none matches. Plain text is not
// a signature: it defers to the name.
std::string_view sniff_content_type(std::string_view content);

// The type for an extension (without the dot, compared in ASCII lower case). Any extension not in
// the list is answered as "text/html", so that unknown page-like files still render; a name with
// no extension is "application/octet-stream".
std::string_view content_type_for_name(std::string_view requested_path);

// The whole rule: an ".svg" name is never examined; otherwise the signature, then the name.
std::string_view content_type_for(std::string_view requested_path, std::string_view content);

}  // namespace rorer_edazuri::context
