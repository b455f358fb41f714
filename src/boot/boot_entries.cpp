// The list of boot entries that the El Torito options build.  Each boot
// option changes the entry that current_boot_entry returns (defined beside
// the option handlers, which are its only callers besides the tests).
#include "boot/eltorito.h"

namespace talvane {

void start_alternate_boot_entry(settings& opts) { opts.boot_entry_open = false; }

}  // namespace talvane
