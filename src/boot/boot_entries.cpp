// The list of boot entries that the El Torito options build.  Each boot
// option changes the entry that current_boot_entry returns; the
// alternate-boot option closes it so that the next boot option starts a new one.
#include <strings.h>

#include <cerrno>
#include <cstdlib>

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

boot_entry_options& boot_image_entry(settings& o) {
    if (o.boot_entry_open && !o.boot_entries.empty() && o.boot_entries.back().efi_boot)
        start_alternate_boot_entry(o);
    return current_boot_entry(o);
}

void start_efi_boot_entry(settings& o, const std::string& image) {
    start_alternate_boot_entry(o);
    boot_entry_options& e = current_boot_entry(o);
    e.boot_image = image;
    e.platform_id = PLATFORM_EFI;
    e.no_emulation = true;
    e.efi_boot = true;
}

std::optional<uint8_t> parse_platform_id(const std::string& text) {
    static constexpr struct {
        const char* name;
        uint8_t id;
    } names[] = {{"x86", PLATFORM_X86}, {"efi", PLATFORM_EFI}, {"ppc", PLATFORM_PPC}, {"mac", PLATFORM_MAC}};
    for (const auto& n : names)
        if (strcasecmp(text.c_str(), n.name) == 0) return n.id;
    // Digits only (no sign, no blanks), in decimal, octal or hexadecimal.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno == ERANGE || *end != '\0' || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

}  // namespace talvane
