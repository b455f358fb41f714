/*
 * Connects the Apple file detection to the directory scan. The start-up function initialises the
 * detection and then registers an observer, whose callbacks forward to the helpers here or
 * straight to the apple_ functions. The callback for a started entry attaches an information
 * record, and those for found folders and completed files use that record without a null check, so
 * it has to run first for them. A directory made during the run gets its record in its own
 * callback instead. A second object, handed to the Rock Ridge state, reads type, creator, flags
 * and name back out of these records.
 */
#include "hfs/apple_scan.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "core/run_context.h"
#include "hfs/apple_formats.h"
#include "hfs/apple_state.h"
#include "rockridge/rockridge_state.h"
#include "tree/iso_names.h"
#include "tree/scan_observer.h"

namespace talvane {

namespace {

void start_entry(run_context& ctx, file_node& e, bool fork, const struct stat& st) {
    // The record is made on the first call only, so a second call for the same entry keeps the
    // size the first one stored. The entry can hold a plain pointer because the arena is a deque,
    // where appending leaves earlier elements in place.
    if (!e.hfs_entry()) e.set_hfs_entry(ctx.state<apple_state>().new_entry());
    hfs_entry_info& info = *e.hfs_entry();
    if (fork)
        info.resource_size = static_cast<uint32_t>(st.st_size);
    else
        info.data_size = static_cast<uint32_t>(st.st_size);
    // The creation date comes from the inode change time, as POSIX stat has no creation time. Both
    // dates are overwritten on each call, so the last call decides them.
    info.created = st.st_ctime;
    info.modified = st.st_mtime;
}

result<> folder_info(run_context& ctx, file_node& e, const std::string& path, const std::string& name) {
    const result<int> read = apple_folder_info(ctx, path, name, e);
    if (!read) return read.error();
    // The name is tested only after the read above, which may fill it; an empty one leaves the ISO
    // name as it was.
    if (ctx.opts.mac_name && e.hfs_entry()->name[0] != '\0') make_iso_name(ctx, e.hfs_entry()->name, e, true);
    return {};
}

result<> file_info(run_context& ctx, file_node& e, const std::string& path, const std::string& name) {
    const result<int> read = apple_file_info(ctx, path, name, e);
    if (!read) return read.error();
    if (ctx.opts.mac_name && e.hfs_entry()->name[0] != '\0') make_iso_name(ctx, e.hfs_entry()->name, e, false);
    apple_print_info(ctx, e);
    // The fork takes its name from the file after any renaming above, so that the two match.
    if (e.resource_fork_entry()) set_iso_name(*e.resource_fork_entry(), iso_name_of(e));
    if (ctx.opts.hfs) {
        // Files with HFS data never share their extent with a hard link;
        // their data is still checked to come from the scanned file.
        uint64_t device = 0, inode = 0;
        // The identity is stored explicitly before the inode and device are replaced below.
        if (e.data_identity(device, inode)) e.set_data_identity(device, inode);
        e.inode = NO_HOST_INODE;
        e.device = NO_HOST_DEVICE;
    }
    apple_drop_rsrc(ctx, e);
    return {};
}

result<> made_folder(run_context& ctx, file_node& e, const std::string& path, const std::string& leaf,
                     const struct stat& st) {
    // Takes a new record unconditionally, since this path does not go through start_entry.
    hfs_entry_info* info = ctx.state<apple_state>().new_entry();
    info->created = st.st_ctime;
    info->modified = st.st_mtime;
    e.set_hfs_entry(info);
    const result<int> read = apple_folder_info(ctx, path, leaf, e);
    if (!read) return read.error();
    return {};
}

// The Apple data of the entries, for Rock Ridge, Joliet and UDF: what the
// scan found in the entry's HFS information.
class entry_apple_data final : public apple_data_source {
public:
    bool entry_data(const file_node& e, apple_aa_data& aa) const override {
        if (!e.hfs_entry()) return false;
        std::memcpy(aa.type, e.hfs_entry()->type, 4);
        std::memcpy(aa.creator, e.hfs_entry()->creator, 4);
        aa.finder_flags = e.hfs_entry()->finder_flags;
        return true;
    }
    // On false the caller's string is left untouched, both without a record and with an empty
    // name.
    bool mac_name(const file_node& e, std::string& name) const override {
        if (!e.hfs_entry() || e.hfs_entry()->name[0] == '\0') return false;
        name = e.hfs_entry()->name;
        return true;
    }
};

// The Apple module's part in the scan.
class apple_scan_observer : public scan_observer {
public:
    bool excludes_name(run_context& ctx, const std::string& name) override { return apple_exclude(ctx, name); }
    int find_resource(run_context& ctx, const std::string& path, const std::string& name,
                      std::string& fork_path) override {
        return apple_find_resource(ctx, path, name, fork_path);
    }
    void entry_started(run_context& ctx, file_node& e, bool fork, const struct stat& st) override {
        start_entry(ctx, e, fork, st);
    }
    result<> folder_found(run_context& ctx, file_node& e, const std::string& path,
                          const std::string& name) override {
        return folder_info(ctx, e, path, name);
    }
    result<> file_complete(run_context& ctx, file_node& e, const std::string& path,
                           const std::string& name) override {
        return file_info(ctx, e, path, name);
    }
    void directory_done(run_context& ctx, dir_node& d) override { apple_free_dir_cache(ctx, d); }
    result<> made_directory(run_context& ctx, file_node& e, const std::string& path, const std::string& leaf,
                            const struct stat& st) override {
        return made_folder(ctx, e, path, leaf, st);
    }
};

}  // namespace

result<> start_apple_processing(run_context& ctx) {
    // A failure here returns before anything is registered.
    TALVANE_TRY(apple_init(ctx));
    add_scan_observer(ctx, std::make_unique<apple_scan_observer>());

    ctx.state<rockridge_state>().apple = std::make_unique<entry_apple_data>();
    return {};
}

}  // namespace talvane
