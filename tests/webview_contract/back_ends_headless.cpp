// A build without the GTK back end runs the suite on the headless one alone.
#include "webview_contract/view_side.h"

namespace rorer_edazuri::viewcontract {

std::vector<BackEnd> all_back_ends() { return {headless_back_end()}; }

}  // namespace rorer_edazuri::viewcontract
