#include "app/native/native_refusal.h"

#include "base/log.h"

namespace rorer_edazuri::native_refusal {

base::Error refuse(std::string_view log_target, std::string text) {
  // The text is the one the front end shows, written for the user: it names no secret.
  log::info(log_target, "Refused: {}", text);
  return base::err(std::move(text));
}

}  // namespace rorer_edazuri::native_refusal
