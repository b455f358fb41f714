// The fixed order of the image.  Each row registers one fragment (or a group)
// under its condition; features owned by other modules register theirs at
// their row.
#include "driver/registration.h"

#include "boot/boot_blocks.h"
#include "boot/eltorito.h"
#include "boot/sun_label.h"
#include "boot/hybrid_mbr.h"
#include "boot/prep_label.h"
#include "core/run_context.h"
#include "hfs/hfs_build.h"
#include "joliet/joliet_descriptor.h"
#include "writer/descriptors.h"
#include "writer/directories.h"
#include "writer/file_extents.h"
#include "writer/padding.h"
#include "core/passes.h"
#include "writer/path_tables.h"
#include "rockridge/extension_fragment.h"
#include "stream/stream.h"
#include "writer/writer_state.h"
#include "udf/udf_fragments.h"
#include "joliet/joliet_switch.h"
#include "udf/dvd_layout.h"
#include "rockridge/rockridge_state.h"
#include "sessions/merge.h"

namespace talvane {

namespace {

bool stream_mode(const run_context& ctx) { return ctx.opts.stream_mode; }

// The HFS hybrid and the PReP/CHRP partition label in the file layout: the
// HFS volume is built over the placed files (the HFS module places them on
// its allocation blocks), the label made once the files have their
// sectors; the HFS tail follows the file data.
class hfs_and_label_layout final : public file_layout_feature {
public:
    result<> lay_out(run_context& ctx, const placement_policy& writer_policy) override {
        if (ctx.opts.hfs) {
            TALVANE_TRY(build_hfs_hybrid(ctx, writer_policy));
        } else {
            TALVANE_TRY(place_planned_files(ctx, writer_policy));
            prepare_label_header(ctx);
        }
        return make_prep_label(ctx, session_block0(ctx));
    }
    void after_file_data(run_context& ctx, output_sink& sink) override { write_hfs_tail(ctx, sink); }
};

bool sun_boot(const run_context& ctx) { return !ctx.opts.sparc_boot.empty() || !ctx.opts.sunx86_boot.empty(); }

}  // namespace

void register_image_fragments(run_context& ctx) {
    ctx.state<writer_state>().path_tables.sectors = path_table_sector_count(ctx.path_table_bytes);
    // The Joliet path table sector count is computed the same way by the
    // Joliet module from its own path table size.

    // --- the session's system area (sectors 0 to 15) ---
    // "HFS volume header" (-hfs, -prep-boot, -chrp-boot): Apple partition
    //   map and HFS header blocks.  The HFS volume is built, and the PReP/CHRP
    //   label made, once the files have their sectors; the HFS tail follows
    //   the file data.
    if (ctx.opts.hfs || !ctx.opts.prep_boot.empty() || ctx.opts.chrp_boot) {
        register_fragment(ctx, make_hfs_header_fragment());
        ctx.state<writer_state>().layout_feature = std::make_unique<hfs_and_label_layout>();
    }
    // "Sun Disk Label" (-sparc-boot or -sunx86-boot)
    if (sun_boot(ctx)) register_fragment(ctx, make_sun_label_fragment());
    // "alpha boot block", "hppa boot block", "alpha/hppa boot block"
    if (alpha_boot_requested(ctx)) register_fragment(ctx, make_alpha_boot_fragment());
    if (hppa_boot_requested(ctx)) register_fragment(ctx, make_hppa_boot_fragment());
    if (alpha_boot_requested(ctx) || hppa_boot_requested(ctx)) register_fragment(ctx, make_alpha_hppa_boot_fragment());
    // "MIPS boot block", "mipsel boot block"
    if (!ctx.opts.mips_boot.empty()) register_fragment(ctx, make_mips_boot_fragment());
    if (!ctx.opts.mipsel_boot.empty()) register_fragment(ctx, make_mipsel_boot_fragment());
    // "Generic Boot" (-generic-boot)
    if (!ctx.opts.generic_boot.empty()) register_fragment(ctx, make_generic_boot_fragment());
    // "Hybrid MBR" (-isohybrid-mbr), or "Partition table" (-append_partition
    //   alone); none of the system area users above may be used with it: registered here by
    //   the boot module.
    if (writes_mbr(ctx.opts)) register_fragment(ctx, make_hybrid_mbr_fragment(ctx.opts));

    // "Initial Padblock": the rest of the system area
    register_fragment(ctx, make_initial_padblock_fragment());

    // --- the volume descriptor set ---
    // "Primary Volume Descriptor"
    register_fragment(ctx, make_primary_descriptor_fragment());
    // "Eltorito Volume Descriptor" (an El Torito boot image is given):
    //   registered here by the El Torito module.  Any El Torito option
    //   registers it, so that a run without a boot image stops with a message.
    if (ctx.opts.eltorito) register_fragment(ctx, make_eltorito_descriptor_fragment());
    // "Enhanced Volume Descriptor" (ISO level 4)
    if (ctx.opts.iso_level > 3) register_fragment(ctx, make_enhanced_descriptor_fragment());
    // "Joliet Volume Descriptor" (Joliet): registered here by the Joliet module.
    if (joliet_tree_on(ctx)) register_fragment(ctx, make_joliet_descriptor_fragment());
    // "End Volume Descriptor"
    register_fragment(ctx, make_terminator_fragment());
    // "UDF volume recognition area" (-udf, -dvd-video): registered here by the UDF module.
    if (ctx.opts.udf) register_fragment(ctx, make_udf_recognition_fragment());
    // "Version block"
    register_fragment(ctx, make_version_block_fragment());
    // "UDF pad to sector 32", "UDF main seq", "UDF second seq", "UDF integ
    //   seq", "UDF pad to sector 256", "UDF Anchor volume", "UDF file set",
    //   "UDF directory tree", "UDF file entries" (-udf): registered here by the UDF module.
    if (ctx.opts.udf) register_udf_fragments(ctx);
    // -dvd-video: the file layout pads the files of VIDEO_TS by the title
    //   layouts this source reads.
    if (ctx.opts.dvd_video) ctx.state<writer_state>().video_source = make_dvd_layout_source();

    // --- path tables and directories ---
    // "Stream File Path table" instead of "Path table" in stream mode
    if (stream_mode(ctx))
        register_fragment(ctx, make_stream_path_table_fragment());
    else
        register_fragment(ctx, make_path_table_fragment());
    // "Joliet path table" (Joliet): registered here by the Joliet module.
    if (joliet_tree_on(ctx)) register_fragment(ctx, make_joliet_path_table_fragment());
    // "Directory tree" (not in stream mode)
    if (!stream_mode(ctx)) register_fragment(ctx, make_directory_tree_fragment());
    // "Joliet directory tree" (Joliet): registered here by the Joliet module.
    if (joliet_tree_on(ctx)) register_fragment(ctx, make_joliet_directory_fragment());
    // "Directory tree cleanup" (with an appended session's relocation repair
    //   for Rock Ridge, registered here by the previous-session module)
    if (ctx.opts.previous_session_given)
        ctx.state<rockridge_state>().old_relocations = make_old_relocation_repair();
    register_fragment(ctx, make_directory_cleanup_fragment());
    // "Extension record" (Rock Ridge): registered here by the Rock Ridge module.
    if (ctx.opts.rock_ridge) register_fragment(ctx, make_extension_record_fragment());

    // --- file data ---
    // "Stream File" and "Stream File Directory" in stream mode, else "The File(s)"
    if (stream_mode(ctx)) {
        register_fragment(ctx, make_stream_file_fragment());
        register_fragment(ctx, make_stream_directory_fragment());
    } else {
        register_fragment(ctx, make_files_fragment());
    }
}

namespace {

result<> register_tail_fragments(run_context& ctx) {
    const bool pad = ctx.opts.pad != 0;
    if (ctx.opts.udf) {
        // "UDF Anchor end volume", then with padding "UDF Pad end" (whose
        // anchors take the place of the ending padblock).
        TALVANE_TRY(register_udf_end_fragments(ctx));
    } else if (!sun_boot(ctx)) {
        if (pad) TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_ending_padblock_fragment())));
    }
    if (!sun_boot(ctx)) return {};
    if (pad) TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_intermediate_padblock_fragment())));
    // The cylinder pad and the boot images, then "Sun Boot".
    TALVANE_TRY(add_sun_boot_images(ctx));
    if (pad) TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_ending_padblock_fragment())));
    return {};
}

}  // namespace

result<> register_late_fragments(run_context& ctx) {
    // "Cylinder Padblock" (-isohybrid-mbr): the image ends on a whole
    // cylinder of its partition table; registered by the boot module.  With
    // UDF it comes before the end anchors, which must stay the last sectors
    // of the volume.
    const bool cylinders = ctx.opts.isohybrid_mbr_given;
    const bool appended = !ctx.opts.appended_partitions.empty();
    const uint32_t gpt_tail = ctx.opts.isohybrid_gpt_basdat ? GPT_BACKUP_SECTORS : 0;
    // Without appended partitions the backup GPT follows the volume at once,
    // and the image with it ends on a whole cylinder.
    const uint32_t after_volume = appended ? 0 : gpt_tail;
    if (cylinders && ctx.opts.udf)
        TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_cylinder_padblock_fragment(udf_end_sectors(ctx) + after_volume))));
    TALVANE_TRY(register_tail_fragments(ctx));
    if (cylinders && !ctx.opts.udf)
        TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_cylinder_padblock_fragment(after_volume))));
    if (!appended && gpt_tail == 0) return {};
    // Outside the volume space: the appended partitions ("Appended partition
    // N", each on a whole MiB), the pad to a whole cylinder, the "Backup GPT".
    ctx.volume_space_end = ctx.next_free_sector;
    TALVANE_TRY(register_appended_partitions(ctx));
    if (appended && cylinders) TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_cylinder_padblock_fragment(gpt_tail))));
    if (gpt_tail) TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, make_backup_gpt_fragment())));
    return {};
}

}  // namespace talvane
