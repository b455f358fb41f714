// Run step: Joliet hide patterns alone ask for a Joliet tree.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// If Joliet is off and the Joliet hide list has patterns, Joliet is switched
// on (with the default name limit).  Enters the rule lists of the settings
// (once) first; fails when a list or sort file cannot be opened.
result<> switch_on_joliet_for_hide_list(run_context& ctx);

}  // namespace talvane
