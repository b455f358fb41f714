#include "driver/unbuilt_features.h"

#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

void refuse_unbuilt_features(const run_context& ctx) {
    const settings& o = ctx.opts;
    const char* feature = nullptr;
    if (o.apple_processing)
        feature = "Apple/HFS hybrid images (-hfs, -apple and the HFS options)";
    else if (o.previous_session_given || o.session_params_given || o.check_session)
        feature = "multi-session images (-M, -C, -check-session)";
    else if (!o.jigdo_jigdo.empty() || !o.jigdo_template.empty() || !o.md5_list.empty())
        feature = "jigdo export (-jigdo-jigdo, -jigdo-template, -md5-list)";
    else if (!o.sparc_boot.empty() || !o.sunx86_boot.empty() || !o.generic_boot.empty())
        feature = "Sun and generic boot areas (-sparc-boot, -sunx86-boot, -generic-boot)";
    else if (!o.alpha_boot.empty() || !o.hppa_cmdline.empty() || !o.hppa_kernel_32.empty() ||
             !o.hppa_kernel_64.empty() || !o.hppa_bootloader.empty() || !o.hppa_ramdisk.empty() ||
             !o.mips_boot.empty() || !o.mipsel_boot.empty())
        feature = "Alpha, HPPA and MIPS boot blocks";
    else if (!o.prep_boot.empty() || o.chrp_boot)
        feature = "PReP/CHRP boot partitions (-prep-boot, -chrp-boot)";
    else if (o.stream_mode)
        feature = "stream-file images (-stream-media-size)";
    if (feature) fatal_plain(1, "%s: this version cannot build %s yet.\n", program_name().c_str(), feature);
}

}  // namespace talvane
