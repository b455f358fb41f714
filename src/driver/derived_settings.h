// Settings derived from the parsed options, and the checks that involve
// several options, in the order the run makes them.  derive_settings is the
// last writer of the settings: every switch one option makes in another's
// value is decided there, and the checks after it only read them.
#pragma once

#include "core/failure.h"
#include "core/run_context.h"

namespace talvane {

// DVD-Video against Joliet (and the weight ordering its files need, on
// before scanning), name length limits, the length checks of values from
// the defaults file, the stream file name, and the warnings; then, without
// a message, Joliet for the -hide-joliet patterns, the Apple/HFS values
// (implied -hfs, Apple processing, -probe's formats, the PC Exchange cluster
// size, whether associated-file entries are resource forks, also for a
// merged previous session) and -r / -xa's rationalization.
void derive_settings(settings& o);

// The Apple/HFS option checks: the conflicts, the warnings; starts the Apple
// processing.
result<> check_apple_settings(run_context& ctx);

// -M / -C consistency.
void check_multisession_options(run_context& ctx);

// -stream-media-size excludes most other features.
void check_stream_options(run_context& ctx);

}  // namespace talvane
