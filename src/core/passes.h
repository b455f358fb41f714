// The layout and write passes over the run's output list: every fragment's
// size step (recording its first sector), every generate step, and the write
// pass that checks each fragment starts where the layout put it.
#pragma once

#include <cstdint>

#include "core/fragment.h"

namespace talvane {

struct run_context;
class output_sink;

// Sector numbers and the volume size are 32-bit fields: no sector of an
// image may lie beyond this one.
constexpr uint64_t LAST_IMAGE_SECTOR = 0xffffffffULL;

// next_free_sector grows by `sectors`, or becomes `sector`; either fails
// (status 1, before anything is written) when the image would pass
// LAST_IMAGE_SECTOR.  Layout steps advance the counter through these.
result<> advance_next_free_sector(run_context& ctx, uint64_t sectors);
result<> set_next_free_sector(run_context& ctx, uint64_t sector);
// The message and status of an image that would pass LAST_IMAGE_SECTOR.
failure image_too_large();

// next_free_sector = session_first_extent; start_extent and size step of
// every fragment in list order.
// The passes end at the first step that fails, with its failure.
result<> layout_pass(run_context& ctx);
// Every generate step in list order.
result<> generate_pass(run_context& ctx);
// Registers a fragment after the layout pass and runs its size step at once
// (start_extent stays 0).
result<> add_late_fragment(run_context& ctx, output_piece& piece);
// write_extent = session_first_extent; every write step; the two
// "Implementation botch" checks.  Flushes the sink at the end.  Ends after
// the first step that fails or after which the sink keeps a failure, with
// that failure.
result<> write_pass(run_context& ctx, output_sink& sink);

}  // namespace talvane
