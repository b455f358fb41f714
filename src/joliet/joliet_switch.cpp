#include "joliet/joliet_switch.h"

#include "core/run_context.h"
#include "tree/rules.h"

namespace talvane {

result<> switch_on_joliet_for_hide_list(run_context& ctx) {
    // The lists are entered once, before anything is scanned.
    TALVANE_TRY(load_rules(ctx));
    if (ctx.opts.joliet || !has_patterns(ctx, MATCH_HIDE_JOLIET)) return {};
    ctx.opts.joliet = 1;
    // The UDF-only limit of 255 characters was chosen while Joliet was off;
    // a Joliet record holds at most 103.
    ctx.opts.joliet_name_limit = ctx.opts.joliet_long ? 103 : 64;
    return {};
}

}  // namespace talvane
