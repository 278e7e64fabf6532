#pragma once
// The one loop that writes a whole buffer to a descriptor.

#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::base {

// Writes every byte to `fd`, again after a short write or an interrupted one; the system's words
// when it fails, "the disk accepted no more bytes" when it takes none.
Status write_all(int fd, std::string_view contents);

}  // namespace rorer_edazuri::base
