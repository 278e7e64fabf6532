// A build without the GTK back end runs the suite on the headless one alone.
#include "ipc_contract/page_side.h"

namespace rorer_edazuri::ipccontract {

std::vector<BackEnd> all_back_ends() { return {headless_back_end()}; }

}  // namespace rorer_edazuri::ipccontract
