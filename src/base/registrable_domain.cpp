#include "base/registrable_domain.h"

#include <libpsl.h>

#include "base/ip_address.h"

namespace rorer_edazuri::base {

std::string registrable_domain(std::string_view host) {
  std::string name(host);
  // An IPv6 literal as a URL writes it, in brackets, or an IPv4 one: addresses have no suffix.
  if (name.starts_with('[') || IpAddress::parse(name).has_value()) return name;
  // The list built into the library: no file is read, and every lookup answers the same way.
  const char* found = psl_registrable_domain(psl_builtin(), name.c_str());
  return found ? std::string(found) : name;
}

}  // namespace rorer_edazuri::base
