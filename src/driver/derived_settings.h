// Settings derived from the parsed options, and the checks that involve
// several options, in the order the run makes them.
#pragma once

#include "core/run_context.h"

namespace talvane {

// DVD-Video against Joliet (and the weight ordering its files need, on
// before scanning), name length limits, the length checks of
// values from the defaults file, the stream file name, and the warnings.
void derive_settings(run_context& ctx);

// The Apple/HFS option checks: implied -hfs, the conflicts, the warnings;
// whether associated-file entries are resource forks (also for a merged
// previous session, decided here rather than when it is read).
void check_apple_settings(run_context& ctx);

// -r / -xa: rationalize owners and modes.
void apply_rationalize_request(run_context& ctx);

// -M / -C consistency.
void check_multisession_options(run_context& ctx);

// -stream-media-size excludes most other features.
void check_stream_options(run_context& ctx);

}  // namespace talvane
