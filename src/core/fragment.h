// The output fragment interface.  Every structure of the image is produced by
// a fragment registered in the run's output list; the layout pass calls the
// size steps, then the generate steps; the write pass calls the write steps
// in the same order.  Every step is called for every fragment; a fragment
// overrides only the steps it needs, the others do nothing.  A step that
// cannot go on returns its failure, which ends the pass (core/failure.h).
//
// A feature defines one class per fragment kind and registers a fresh
// instance (the "template copy") with register_fragment; the list is only
// ever appended to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/failure.h"

namespace talvane {

struct run_context;
class output_sink;

class output_fragment {
public:
    virtual ~output_fragment() = default;
    virtual const char* name() const = 0;

    // Layout: the fragment starts at ctx.next_free_sector and advances it
    // past its sectors.
    virtual result<> size_step(run_context&) { return {}; }
    // Build step, after every size step has run.
    virtual result<> generate_step(run_context&) { return {}; }
    // Writes whole sectors through the sink and advances ctx.write_extent.
    virtual result<> write_step(run_context&, output_sink&) { return {}; }
};

// One registered piece of the image.
struct output_piece {
    std::unique_ptr<output_fragment> fragment;
    // next_free_sector when this fragment's size step ran; 0 for fragments
    // registered after the layout pass (late fragments).
    uint32_t start_extent = 0;
};

// Appends the fragment at the tail of ctx.output_list (start_extent 0) and
// returns the new piece.
output_piece& register_fragment(run_context& ctx, std::unique_ptr<output_fragment> fragment);

// Convenience: register_fragment(ctx, std::make_unique<T>(args...)).
template <class T, class... Args>
output_piece& register_new_fragment(run_context& ctx, Args&&... args) {
    return register_fragment(ctx, std::make_unique<T>(std::forward<Args>(args)...));
}

// A fragment that occupies a fixed number of sectors and has no generate
// step; derived classes only supply name() and write_step().
class fixed_size_fragment : public output_fragment {
public:
    explicit fixed_size_fragment(uint32_t sectors) : sectors_(sectors) {}
    result<> size_step(run_context& ctx) override;

private:
    uint32_t sectors_;
};

}  // namespace talvane
