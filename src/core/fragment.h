// The output fragment interface.  Every structure of the image is produced by
// a fragment registered in the run's output list; the layout pass calls the
// size steps, then the generate steps; the write pass calls the write steps
// in the same order.  A step that a fragment lacks is reported as absent.
//
// A feature defines one class per fragment kind and registers a fresh
// instance (the "template copy") with register_fragment; the list is only
// ever appended to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
    bool has_size_step() const override { return true; }
    bool has_write_step() const override { return true; }
    int size_step(run_context& ctx, int32_t start) override;

private:
    uint32_t sectors_;
};

}  // namespace talvane
