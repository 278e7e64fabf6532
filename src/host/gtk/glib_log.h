#pragma once
// GLib's messages (GTK's, GIO's, and those of the modules they load, such as the print dialog's
// printer back ends) go into the shell's log instead of straight to the terminal. A critical is a
// programming error and stays a warning of the shell's, shown on the terminal; a warning or a
// message of a library usually describes the machine (no system bus, no printer service) and is
// kept in the log file only.

#include <glib.h>

#include "base/log.h"

namespace rorer_edazuri::host::gtk {

// The shell's level for a GLib message of `level`.
log::Level shell_level_of(GLogLevelFlags level);

// Routes GLib's messages of this process into the shell's log from now on. Once per process;
// later calls do nothing. Before the shell's logger exists GLib prints its messages as it would.
void route_glib_messages_to_log();

}  // namespace rorer_edazuri::host::gtk
