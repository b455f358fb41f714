// The boot option values and the catalog plan: -eltorito-platform texts,
// -append_partition type GUIDs (a GUID read back spells the text it was
// read from) and option spellings of any bytes, and entry lists of any platforms, never read
// out of bounds nor lay out more slots than entries and headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/eltorito.h"
#include "boot/gpt.h"
#include "driver/option_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string c_text = text.c_str();   // up to the first zero byte, as an argument would be
    (void)talvane::parse_platform_id(c_text);
    if (auto g = talvane::parse_guid(c_text)) {
        std::string upper = c_text;
        for (char& c : upper)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (talvane::guid_text(*g) != upper) std::abort();
    }
    if (auto spelled = talvane::keep_classic_abbreviation(c_text.c_str())) {
        if (spelled->size() < c_text.size()) std::abort();
    }

    // Every byte an entry of that platform (at most a catalog's worth and a few more).
    std::vector<talvane::boot_entry_options> entries(size < 80 ? size : 80);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].platform_id = data[i];
    for (bool sectioned : {false, true}) {
        std::vector<talvane::catalog_slot> slots = talvane::plan_catalog(entries, sectioned);
        std::size_t seen = 0, counted = 0;
        uint8_t header[32];
        for (const talvane::catalog_slot& s : slots) {
            if (s.header) {
                talvane::fill_section_header(header, s);
                counted += s.count;
            } else if (s.entry != seen++) {
                std::abort();
            }
        }
        if (seen != entries.size()) std::abort();
        if (sectioned && entries.size() > 1 && counted != entries.size() - 1) std::abort();
        if (slots.size() > 2 * entries.size()) std::abort();
    }
    return 0;
}
