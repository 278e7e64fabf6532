// With the GTK back end built, the suite runs on both back ends.
#include "webview_contract/view_side.h"

namespace rorer_edazuri::viewcontract {

BackEnd gtk_back_end();

std::vector<BackEnd> all_back_ends() { return {headless_back_end(), gtk_back_end()}; }

}  // namespace rorer_edazuri::viewcontract
