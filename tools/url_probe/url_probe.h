#pragma once
// The answer of the URL parser for one request line of url_probe.

#include <string>
#include <string_view>

namespace rorer_edazuri::url_probe {

// `line` is one JSON object {"input": text, "base": text (optional)}. The answer is one JSON line
// without its line feed: the parts a browser's URL object shows ("href", "origin", "host", "port",
// "pathname", "search", "hash") and "public_host" (what the proxy's host check makes of the host:
// "Invalid", "Local" or the host); {"failure": true} when the input or the base is no URL; or
// {"error": sentence} for a line that is not such a request.
std::string answer(std::string_view line);

}  // namespace rorer_edazuri::url_probe
