#pragma once
// The shell's own environment, as it was handed over at start. The shell never changes its
// environment once running (children get theirs through Command), so reading it from any thread
// is safe.

#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::platform {

// The value of the variable `name`, which may be empty; none when it is not set.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace rorer_edazuri::platform
