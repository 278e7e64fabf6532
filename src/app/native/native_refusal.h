#pragma once
// How the file services refuse: the error the front end gets, and one log line naming the cause,
// so that the support report shows why a file, a folder or a dialog's choice was not taken.

#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::native_refusal {

// The refusal `text` as an error, logged under `log_target` (the refusing module's).
base::Error refuse(std::string_view log_target, std::string text);

}  // namespace rorer_edazuri::native_refusal
