// The run context: everything one run owns besides its settings.  The
// driver creates one and hands it to every stage; there is no other mutable
// run state.
//
// It holds what every subsystem shares (the settings, the image tree, the
// run's clock, the sector counters and the fragment list) and one state slot
// per subsystem.  A subsystem's state record derives from subsystem_state,
// names its slot in `slot` and lives in the subsystem's own directory; the
// context makes it on first use and owns it for the rest of the run, so this
// layer never needs to know what any subsystem keeps.
#pragma once

#include <array>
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
    settings opts;
    image_tree tree;

    // The run's one clock: the run's time (dates of generated entries,
    // descriptor dates, progress estimate) and the zone of every date.
    run_clock clock;

    // Sector counters and the fragment list.
    uint32_t session_first_extent = 0;
    uint32_t next_free_sector = 0;
    uint32_t write_extent = 0;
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

private:
    template <class T>
    T& slot_of() const {
        std::unique_ptr<subsystem_state>& slot = slots_[static_cast<std::size_t>(T::slot)];
        if (!slot) slot = std::make_unique<T>();
        return static_cast<T&>(*slot);
    }

    mutable std::array<std::unique_ptr<subsystem_state>, static_cast<std::size_t>(state_slot::count)> slots_;
};

}  // namespace talvane
