// Run step: Joliet hide patterns alone ask for a Joliet tree.
#pragma once

namespace talvane {

struct run_context;

// If Joliet is off and the Joliet hide list has patterns, Joliet is switched
// on (with the default name limit).  Enters the rule lists of the settings
// (once) first.
void switch_on_joliet_for_hide_list(run_context& ctx);

}  // namespace talvane
