// A run context for tests that owns its settings and lets the test write
// them (as the defaults file, the option parser and the derivation would
// have): `ctx.opts` is the writable record here, and the stages the test
// calls read it through their context's const view.
#pragma once

#include "core/run_context.h"
#include "core/settings.h"

namespace talvane {

struct test_settings_owner {
    settings owned_settings;
};

struct test_context : test_settings_owner, run_context {
    test_context() : run_context(owned_settings) {}
    // Hides the context's read-only view.
    settings& opts = owned_settings;
};

}  // namespace talvane
