// The boot option values and the catalog plan: -eltorito-platform texts,
// -append_partition type GUIDs (a GUID read back spells the text it was
// read from) and option spellings of any bytes, and entry lists of any platforms, never read
// out of bounds nor lay out more slots than entries and headers.  Options
// made of the same bytes then go through the checks before scanning and
// the catalog build, which refuse what cannot be built (too many entries,
// a missing image name or file, a partition not appended or taken twice,
// an unusable image) by returning a failure: status 1 or 255 and whole
// lines of text.  No host file is read or written: every path the entries
// name does not exist.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/boot_state.h"
#include "boot/eltorito.h"
#include "boot/gpt.h"
#include "boot/hybrid_mbr.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "../lib/test_context.h"
#include "driver/option_table.h"

namespace {

using namespace talvane;

const char* const ABSENT = "/nonexistent/talvane-fuzz/";

// A refusal as the driver prints it: the status of a fatal message, text
// that ends its line.
void check_refusal(const failure& f) {
    const int status = f.status & 0xff;
    if (status != 1 && status != 255) std::abort();
    if (f.text.empty() || f.text.back() != '\n') std::abort();
}

// data[0]: option switches; data[1]: up to three appended partitions
// (numbers 1 to 4, maybe twice); one entry per further byte: platform,
// -efi-boot-part number, emulation, boot info table.
void check_options_and_catalog(const uint8_t* data, std::size_t size) {
    if (size < 2) return;
    test_context ctx;
    ctx.opts.verbose = 0;
    settings& o = ctx.opts;
    const uint8_t knobs = data[0];
    o.isohybrid_mbr_given = (knobs & 1) != 0;
    o.isohybrid_gpt_basdat = (knobs & 2) ? 1 : 0;
    o.eltorito_sections = (knobs & 4) != 0;
    o.session_params_given = (knobs & 8) != 0;
    if (knobs & 16) o.sparc_boot = std::string(ABSENT) + "sparc.img";
    boot_state& b = ctx.state<boot_state>();
    for (int i = 0; i < (data[1] & 3); ++i) {
        appended_partition_options a;
        a.number = ((data[1] >> (2 + 2 * i)) & 3) + 1;
        a.mbr_type = EFI_SYSTEM_PARTITION_TYPE;
        a.path = std::string(ABSENT) + "part" + std::to_string(i);
        o.appended_partitions.push_back(a);
        boot_state::appended_partition p;
        p.facts.number = a.number;
        p.facts.start = 1024u * static_cast<uint32_t>(i + 1);
        p.path = a.path;
        p.size = 4096;
        b.appended.push_back(p);
    }
    static const uint8_t platforms[4] = {PLATFORM_X86, PLATFORM_EFI, PLATFORM_PPC, PLATFORM_MAC};
    bool unnamed = false;
    for (std::size_t i = 2; i < size && i < 82; ++i) {
        boot_entry_options e;
        e.platform_id = platforms[data[i] & 3];
        e.efi_partition = (data[i] >> 2) & 7;
        if (e.efi_partition > 4) e.efi_partition = 0;
        e.no_emulation = (data[i] & 0x20) != 0;
        e.hard_disk = (data[i] & 0x40) != 0;
        e.boot_info_table = (data[i] & 0x80) != 0;
        if (!e.efi_partition) {
            // -efi-boot-part names a partition, not a file of the tree.
            e.boot_image = (knobs & 32) && !unnamed ? "" : (knobs & 64) && i % 3 == 0 ? "missing.img" : "b.img";
            unnamed = unnamed || e.boot_image.empty();
        }
        o.boot_entries.push_back(e);
    }

    if (result<> checked = check_hybrid_mbr_options(o); !checked) {
        check_refusal(checked.error());
        if ((checked.error().status & 0xff) != 255) std::abort();
        return;
    }
    const bool too_many = plan_catalog(o.boot_entries, o.eltorito_sections).size() > static_cast<std::size_t>(MAX_BOOT_ENTRIES);
    result<> prepared = prepare_boot_catalog(ctx, std::string(ABSENT) + "src");
    if (unnamed) {
        if (prepared || prepared.error().status != -1 ||
            prepared.error().text != program_name() + ": Missing boot image name, use -eltorito-boot option.\n")
            std::abort();
        return;
    }
    if (too_many) {
        if (prepared || prepared.error().status != 1 || prepared.error().text != "Too many El Torito boot entries\n")
            std::abort();
        return;
    }
    if (!prepared) std::abort();

    // The one image of the tree: a floppy's size or a small one, whose host
    // file does not exist (a boot info table or hard-disk MBR cannot be read).
    file_node* image = ctx.tree.new_file();
    image->name = "b.img";
    image->size = (knobs & 128) ? 1474560 : 2048;
    image->set_whole_name(std::string(ABSENT) + "b.img");
    std::vector<uint8_t> catalog(BOOT_CATALOG_SIZE, 0xEE);
    result<> built = build_boot_catalog(ctx, catalog.data(), [image](const std::string& path) -> const file_node* {
        return path == "b.img" ? image : nullptr;
    });
    if (!built) {
        check_refusal(built.error());
        return;
    }
    // A catalog that was built starts with its validation entry.
    if (catalog[0] != 1 || catalog[30] != 0x55 || catalog[31] != 0xAA) std::abort();
}

}  // namespace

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
    check_options_and_catalog(data, size);
    return 0;
}
