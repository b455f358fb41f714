// The boot catalog's contents: the validation entry and one entry per boot
// entry (in the sectioned form with section headers between them), and the
// boot info tables of the images that ask for one.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "boot/boot_state.h"
#include "boot/eltorito.h"
#include "boot/host_boot_file.h"
#include "core/run_context.h"
#include "core/encoding.h"
#include "tree/tree_ops.h"

namespace talvane {

result<> check_boot_image_files(run_context& ctx) {
    for (const boot_entry_options& entry : ctx.opts.boot_entries) {
        if (entry.efi_partition) continue;   // checked with the appended partitions
        std::string path = entry.boot_image;
        while (!path.empty() && path[0] == '/') path.erase(0, 1);
        const file_node* node = search_tree_file(ctx, ctx.tree.image_root, path);
        // A missing image is reported when the catalog is built.
        if (!node || node->inode == GENERATED_INODE) continue;
        // An entry of a previous session has no host file to read or patch.
        if (node->device == PREVIOUS_SESSION_DEVICE)
            return plain_failure(
                1, "Error - boot image '%s' lies in the previous session only; give it in the new tree.\n",
                entry.boot_image.c_str());
        struct stat st {};
        if (::stat(node->whole_name().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return plain_failure(1, "Error - boot image '%s' is not a regular file.\n", node->whole_name().c_str());
    }
    return {};
}

result<boot_image_facts> appended_partition_image(const run_context& ctx, int number) {
    for (const auto& a : ctx.state<boot_state>().appended) {
        if (a.facts.number != number) continue;
        boot_image_facts facts;
        facts.host_path = a.path;
        // A catalog entry counts 32 bits of bytes; a larger image is taken
        // to reach the end of the medium (its sector count is 0).
        facts.size = static_cast<uint32_t>(std::min<uint64_t>(a.size, 0xFFFFFFFFu));
        facts.extent = a.facts.start;
        return facts;
    }
    return error_failure(-1, "-efi-boot-part %d: no partition %d is appended (-append_partition).\n", number, number);
}

std::vector<catalog_slot> plan_catalog(const std::vector<boot_entry_options>& entries, bool sectioned) {
    std::vector<catalog_slot> slots;
    slots.reserve(entries.size() * 2);
    std::size_t last_header = 0;
    bool any_header = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // After the default entry, each run of entries of one platform gets
        // its own header.
        if (sectioned && i > 0 && (i == 1 || entries[i].platform_id != entries[i - 1].platform_id)) {
            catalog_slot h;
            h.header = true;
            h.platform = entries[i].platform_id;
            last_header = slots.size();
            any_header = true;
            slots.push_back(h);
        }
        if (any_header && slots[last_header].count < 0xFFFF) ++slots[last_header].count;
        catalog_slot e;
        e.entry = i;
        slots.push_back(e);
    }
    if (any_header) slots[last_header].last_header = true;
    return slots;
}

void fill_section_header(uint8_t* out, const catalog_slot& slot) {
    std::memset(out, 0, 32);
    out[0] = slot.last_header ? SECTION_HEADER_LAST : SECTION_HEADER_MORE;
    out[1] = slot.platform;
    set_16_le(out + 2, slot.count);
    // Bytes 4 to 31: the identification string, left empty.
}

result<> build_boot_catalog(run_context& ctx, uint8_t* catalog, const boot_image_finder& find) {
    const auto& entries = ctx.opts.boot_entries;
    std::memset(catalog, 0, BOOT_CATALOG_SIZE);
    fill_validation_entry(catalog, ctx.opts.publisher, entries.empty() ? PLATFORM_X86 : entries[0].platform_id);

    // Every entry is checked and encoded before any host image is patched,
    // so that a failing entry leaves the host files as they were.
    std::vector<boot_image_facts> images(entries.size());
    uint32_t offset = 32;
    for (const catalog_slot& slot : plan_catalog(entries, ctx.opts.eltorito_sections)) {
        if (offset + 32 > BOOT_CATALOG_SIZE) return plain_failure(1, "Too many El Torito boot entries\n");
        if (slot.header) {
            fill_section_header(catalog + offset, slot);
            offset += 32;
            continue;
        }
        const boot_entry_options& entry = entries[slot.entry];
        boot_image_facts& facts = images[slot.entry];
        if (entry.efi_partition) {
            result<boot_image_facts> partition = appended_partition_image(ctx, entry.efi_partition);
            if (!partition) return std::move(partition).error();
            facts = std::move(*partition);
        } else {
            const file_node* node = find(entry.boot_image);
            if (!node)
                return failure_with_hint(1, in_image_hint(entry.efi_boot ? "-efi-boot" : "-b"),
                                         "Uh oh, I cant find the boot image '%s' !\n", entry.boot_image.c_str());
            facts.host_path = node->whole_name();
            facts.scanned = node;
            facts.size = node->size;
            facts.extent = get_32_le(node->isorec.extent);
        }
        TALVANE_TRY(make_boot_catalog_entry(ctx, entry, facts, catalog + offset));
        offset += 32;
    }

    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].boot_info_table) continue;
        TALVANE_TRY(patch_boot_info_table(images[i].host_path, ctx.session_first_extent + 16, images[i].extent,
                                          images[i].size, images[i].scanned));
    }
    return {};
}

}  // namespace talvane
