#pragma once
// Who a host name belongs to, as far as anyone outside can tell: its registrable domain, the
// public suffix and one label more ("example.co.uk" for "a.b.example.co.uk"), from the public
// suffix list the system's libpsl carries. Names under one registrable domain can all be answered
// by one party's name servers, so work keyed by it is shared out by party, not by name: a page
// that makes up endless names under its own domain still counts as one.

#include <string>
#include <string_view>

namespace rorer_edazuri::base {

// `host` as a URL holds it (lower case, ASCII). An address, or a name with no registrable part
// (a bare public suffix, "localhost"), answers itself.
std::string registrable_domain(std::string_view host);

}  // namespace rorer_edazuri::base
