// With the GTK back end built, the suite runs on the headless back end and on both roads of the
// GTK one: JSON calls as script messages, and every call through the IPC scheme.
#include "ipc_contract/page_side.h"

namespace rorer_edazuri::ipccontract {

BackEnd gtk_back_end(bool page_messages);

std::vector<BackEnd> all_back_ends() { return {headless_back_end(), gtk_back_end(false), gtk_back_end(true)}; }

}  // namespace rorer_edazuri::ipccontract
