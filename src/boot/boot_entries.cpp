// The list of boot entries that the El Torito options build.  Each boot
// option changes the entry that current_boot_entry returns; the
// alternate-boot option closes it so that the next boot option starts a new one.
#include "boot/eltorito.h"

namespace talvane {

boot_entry_options& current_boot_entry(settings& o) {
    if (!o.boot_entry_open || o.boot_entries.empty()) {
        o.boot_entries.emplace_back();
        o.boot_entry_open = true;
    }
    return o.boot_entries.back();
}

void start_alternate_boot_entry(settings& opts) { opts.boot_entry_open = false; }

}  // namespace talvane
