// Run step: whether the image gets a Joliet tree, and its name limit.  The
// settings decide it from the options (-J and its variants, -hide-joliet
// patterns); patterns from -hide-joliet-list files, known once the lists
// are read, switch the tree on too: that fact lives in the Joliet state.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// Enters the rule lists of the settings (once); then, when Joliet is off and
// the Joliet hide list has patterns, the Joliet tree is on (with the default
// name limit).  Fails when a list or sort file cannot be opened.
result<> switch_on_joliet_for_hide_list(run_context& ctx);

// Whether the image gets a Joliet tree.
bool joliet_tree_on(const run_context& ctx);

// Characters a Joliet (or, without Joliet, a UDF) name may hold.
int joliet_name_limit(const run_context& ctx);

}  // namespace talvane
