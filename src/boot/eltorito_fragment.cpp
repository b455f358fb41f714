// The "Eltorito Volume Descriptor" fragment: one sector right after the
// primary descriptor.  Its write step builds the catalog's contents (the
// catalog file is written later with the other files), patches the boot
// info tables and writes the boot record volume descriptor.
#include <cstring>

#include "boot/eltorito.h"
#include "core/run_context.h"
#include "tree/tree_ops.h"
#include "core/encoding.h"
#include "core/fragment.h"
#include "core/output_sink.h"
#include "boot/boot_state.h"

namespace talvane {

namespace {

class eltorito_descriptor_fragment : public fixed_size_fragment {
public:
    eltorito_descriptor_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Eltorito Volume Descriptor"; }

    result<> write_step(run_context& ctx, output_sink& sink) override {
        if (ctx.opts.boot_entries.empty()) return plain_failure(1, "No boot image specified.\n");

        uint8_t sector[2048];
        std::memset(sector, 0, sizeof sector);
        const std::string& catalog_name = ctx.opts.boot_catalog;
        file_node* catalog = search_tree_file(ctx, ctx.tree.image_root, catalog_name);
        if (!catalog || catalog != ctx.state<boot_state>().catalog_entry)
            return plain_failure(1, "Uh oh, I cant find the boot catalog '%s'!\n", catalog_name.c_str());
        fill_boot_record_descriptor(sector, get_32_le(catalog->isorec.extent));

        catalog->generated_contents().resize(BOOT_CATALOG_SIZE);
        TALVANE_TRY(build_boot_catalog(ctx, catalog->generated_contents().data(), [&ctx](const std::string& path) {
            return static_cast<const file_node*>(search_tree_file(ctx, ctx.tree.image_root, path));
        }));

        write_image_sectors(ctx, sink, sector, 1);
        return {};
    }
};

}  // namespace

std::unique_ptr<output_fragment> make_eltorito_descriptor_fragment() {
    return std::make_unique<eltorito_descriptor_fragment>();
}

}  // namespace talvane
