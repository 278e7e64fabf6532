#pragma once
// The process's limit on open descriptors. A desktop session hands programs a soft limit of
// 1024, which the shell's windows, WebKit's pipes and the browser proxy's connections share; the
// shell raises it to the hard limit at start. Programs the shell starts get the soft limit it was
// given back before they run: some still keep descriptors in select() sets, which break past
// 1024.

#include <cstdint>

#include "base/result.h"

namespace rorer_edazuri::platform {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The limit in force now.
base::Result<DescriptorLimit> descriptor_limit();

// Raises the soft limit to the hard one and remembers the soft limit the process was given.
// Called once at start, before any other thread exists. The limit in force afterwards.
base::Result<DescriptorLimit> raise_descriptor_limit();

// Whether the process or the system has no descriptor free now: making one fails for want of
// one. Takes a descriptor for a moment when one is free.
bool descriptor_table_full();

// In a child between fork and exec: gives the soft limit the process was given back, when it was
// raised. Async-signal-safe.
void restore_given_descriptor_limit() noexcept;

}  // namespace rorer_edazuri::platform
