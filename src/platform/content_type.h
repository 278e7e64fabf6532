#pragma once
// The content type the desktop's shared MIME database (shared-mime-info) gives a file, from its
// name and its first bytes, and the database's family tree of types. The database is the one the
// file manager and the default-application lookup use, so what it calls a program is what the
// desktop may run when asked to open the file.

#include <string>
#include <string_view>

namespace rorer_edazuri::platform {

// The MIME type for a file called `file_name` (a name, not a path: nothing is read from disk)
// that starts with `head`. "application/octet-stream" when the database knows nothing better.
std::string guess_content_type(std::string_view file_name, std::string_view head);

// Whether `type` is `ancestor` or, in the database, derives from it ("application/x-shellscript"
// derives from "application/x-executable" and from "text/plain").
bool content_type_is_a(std::string_view type, std::string_view ancestor);

}  // namespace rorer_edazuri::platform
