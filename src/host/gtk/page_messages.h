#pragma once
// The quick road for the main page's JSON calls: script messages with a reply, which WebKit carries
// straight from the web process to ours (a request to the IPC scheme also crosses the network
// process, which costs more than the call itself).
//
// The message handler lives in a script world of the shell's own, so no page script can reach it:
// only a small relay of ours in that world can. The relay and the page's bridge meet once, at
// document start in the top frame before any page script runs (in either order: whichever starts
// second completes the meeting), over an element the bridge makes and never attaches: the bridge
// hands it over in an event on the document, and from then on each call
// and each answer is an event on that element, which no page script can name. The relay puts the
// document's origin in front of every message, and the handler makes every check the scheme makes
// (the calling view, the app origin, the bridge's frame token), with the same refusals.
//
// Raw bodies and large arguments keep the scheme: the bridge decides, and a page whose relay is
// missing (another origin, or the back end told to keep every call on the scheme) uses the scheme.

#include <string_view>

#include <webkit2/webkit2.h>

namespace rorer_edazuri::host::gtk {

class GtkHostWebview;

inline constexpr std::string_view kIpcWorld = "brix-ipc";
inline constexpr std::string_view kIpcMessageHandler = "brixIpc";

// Main thread, before the view exists: registers the handler in the shell's world of `scripts`,
// adds the relay and answers the view's messages. The view disconnects in its destructor.
void open_page_messages(WebKitUserContentManager* scripts, GtkHostWebview& view);
void close_page_messages(WebKitUserContentManager* scripts, GtkHostWebview& view);

}  // namespace rorer_edazuri::host::gtk
