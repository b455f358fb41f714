// The output fragment interface.  Every structure of the image is produced by
// a fragment registered in the run's output list; the layout pass calls the
// size steps, then the generate steps; the write pass calls the write steps
// in the same order.  A step that a fragment lacks is reported as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvane {

struct run_context;
class output_sink;

class output_fragment {
public:
    virtual ~output_fragment() = default;
    virtual const char* name() const = 0;

    virtual bool has_size_step() const { return false; }
    virtual bool has_generate_step() const { return false; }
    virtual bool has_write_step() const { return false; }

    // Layout: called with next_free_sector; advances ctx.next_free_sector.
    virtual int size_step(run_context&, int32_t /*start*/) { return 0; }
    // Build step, after every size step has run.
    virtual int generate_step(run_context&) { return 0; }
    // Writes whole sectors through the sink and advances ctx.write_extent.
    virtual int write_step(run_context&, output_sink&) { return 0; }
};

// One registered piece of the image.
struct output_piece {
    std::unique_ptr<output_fragment> fragment;
    uint32_t start_extent = 0;
};

}  // namespace talvane
