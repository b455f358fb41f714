#include "joliet/joliet_switch.h"

#include "core/run_context.h"
#include "joliet/joliet_state.h"
#include "tree/rules.h"

namespace talvane {

result<> switch_on_joliet_for_hide_list(run_context& ctx) {
    // The lists are entered once, before anything is scanned.
    TALVANE_TRY(load_rules(ctx));
    if (ctx.opts.joliet || !has_patterns(ctx, MATCH_HIDE_JOLIET)) return {};
    ctx.state<joliet_state>().on_for_hide_list = true;
    return {};
}

bool joliet_tree_on(const run_context& ctx) { return ctx.opts.joliet || ctx.state<joliet_state>().on_for_hide_list; }

int joliet_name_limit(const run_context& ctx) {
    // The UDF-only limit of 255 characters was chosen while Joliet was off;
    // a Joliet record holds at most 103.
    if (!ctx.opts.joliet && ctx.state<joliet_state>().on_for_hide_list) return ctx.opts.joliet_long ? 103 : 64;
    return ctx.opts.joliet_name_limit;
}

}  // namespace talvane
