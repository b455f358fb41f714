// The run context: everything one run owns besides its settings.  The
// driver creates one and hands it to every stage; there is no other mutable
// run state.
//
// It holds what every subsystem shares (a read-only view of the settings,
// the image tree, the run's clock, the sector counters and the fragment
// list) and one state slot per subsystem.  A subsystem's state record
// derives from subsystem_state, names its slot in `slot` and lives in the
// subsystem's own directory; the context makes it on first use and owns it
// for the rest of the run, so this layer never needs to know what any
// subsystem keeps.
//
// The settings are the driver's: it fills them (defaults file, command
// line), derives them, and no stage writes them after that.  The context
// only sees them through a const reference, so a stage that holds the
// context cannot change them; what a stage learns while it runs goes into
// its subsystem's state.
//
// Threads: a slot made on first use is made safely (the first of several
// threads to publish its record wins), and a stage that starts workers
// makes the slots they reach beforehand (make_states), so that workers only
// ever find records that exist.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/fragment.h"
#include "core/image_tree.h"
#include "core/settings.h"

namespace talvane {

// One slot per subsystem that keeps run-wide state.
enum class state_slot : std::size_t {
    driver,
    charset,
    rockridge,
    scan,
    rules,
    writer,
    joliet,
    boot,
    udf,
    dvd,
    sessions,
    jigdo,
    apple,
    hfs,
    stream,
    count
};

struct subsystem_state {
    virtual ~subsystem_state() = default;
};

struct run_context {
    // `given` must outlive the context; the context never writes it.
    explicit run_context(const settings& given) : opts(given) {}
    ~run_context() {
        // The last slot first, as an array of owners would.
        for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) delete slot->load(std::memory_order_relaxed);
    }
    run_context(const run_context&) = delete;
    run_context& operator=(const run_context&) = delete;

    // The run's settings, fixed once derived.
    const settings& opts;
    image_tree tree;

    // The run's one clock: the run's time (dates of generated entries,
    // descriptor dates, progress estimate) and the zone of every date.
    run_clock clock;

    // Sector counters and the fragment list.
    uint32_t session_first_extent = 0;
    uint32_t next_free_sector = 0;
    uint32_t write_extent = 0;
    // Where the ISO 9660 volume space ends when sectors outside it follow
    // (appended partitions, a backup GPT); 0 while it ends with the image.
    uint32_t volume_space_end = 0;
    uint32_t directory_bytes_total = 0;
    uint32_t path_table_bytes = 0;
    uint32_t rr_bytes_total = 0;
    uint32_t translation_table_bytes = 0;
    std::vector<output_piece> output_list;
    // Bytes the write pass puts into the image's last sector from byte
    // `last_sector_patch_at` on, whichever fragment writes that sector (the
    // HFS volume's alternate MDB, which readers look for 1024 bytes before
    // the end of the device); empty for none.
    std::vector<uint8_t> last_sector_patch;
    std::size_t last_sector_patch_at = 0;

    // The state record of a subsystem, made on first use.  Reading through a
    // const context makes it all the same: an untouched record reads as its
    // defaults.
    template <class T>
    T& state() { return slot_of<T>(); }
    template <class T>
    const T& state() const { return slot_of<T>(); }

    // Makes the records of these subsystems now: before a stage starts
    // threads that reach them.
    template <class... T>
    void make_states() const { (static_cast<void>(slot_of<T>()), ...); }

private:
    template <class T>
    T& slot_of() const {
        std::atomic<subsystem_state*>& slot = slots_[static_cast<std::size_t>(T::slot)];
        subsystem_state* record = slot.load(std::memory_order_acquire);
        if (!record) {
            auto made = std::make_unique<T>();
            if (slot.compare_exchange_strong(record, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                record = made.release();   // else `record` is the one another thread published
        }
        return static_cast<T&>(*record);
    }

    mutable std::array<std::atomic<subsystem_state*>, static_cast<std::size_t>(state_slot::count)> slots_{};
};

}  // namespace talvane
