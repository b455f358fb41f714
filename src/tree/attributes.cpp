// Host attribute lookups and the rewriting of owners and permissions.
#include "tree/attributes.h"

#include <fcntl.h>

#include "core/clock.h"
#include "core/run_context.h"

namespace talvane {

bool rationalization_active(const settings& o) {
    return o.rationalize_uid || o.rationalize_gid || o.rationalize_file_mode || o.rationalize_dir_mode;
}

void rationalize_attributes(const settings& o, struct stat& st) {
    if (o.rationalize_uid) st.st_uid = o.uid_value;
    if (o.rationalize_gid) st.st_gid = o.gid_value;

    const bool regular = S_ISREG(st.st_mode);
    const bool directory = S_ISDIR(st.st_mode);
    bool rewrite;
    if (regular)
        rewrite = o.rationalize_file_mode;
    else if (directory)
        rewrite = o.rationalize_dir_mode;
    else
        rewrite = o.rationalize_file_mode || o.rationalize_dir_mode;
    if (!rewrite) return;

    if (regular && o.file_mode_given) {
        st.st_mode = S_IFREG | (o.file_mode & 07777);
    } else if (directory && o.dir_mode_given) {
        st.st_mode = S_IFDIR | (o.dir_mode & 07777);
    } else {
        // Everyone may read; execute is given to everyone when anyone had
        // it; nobody may write, and the set-id and sticky bits go.
        mode_t mode = st.st_mode;
        const bool any_execute = (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        mode |= S_IRUSR | S_IRGRP | S_IROTH;
        if (any_execute) mode |= S_IXUSR | S_IXGRP | S_IXOTH;
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX);
        st.st_mode = mode;
    }
}

void clamp_host_times(const run_clock& clock, struct stat& st) {
    if (!clock.fixed) return;
    if (st.st_mtim.tv_sec > clock.now) st.st_mtim = timespec{clock.now, 0};
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
}

int read_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out) {
    if (::fstatat(dir_fd, name, &out, 0) != 0) return -1;
    if (rationalization_active(ctx.opts)) rationalize_attributes(ctx.opts, out);
    clamp_host_times(ctx.clock, out);
    return 0;
}

int read_link_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out) {
    if (::fstatat(dir_fd, name, &out, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (rationalization_active(ctx.opts)) rationalize_attributes(ctx.opts, out);
    clamp_host_times(ctx.clock, out);
    return 0;
}

int read_attributes(run_context& ctx, const std::string& path, struct stat& out) {
    return read_attributes_at(ctx, AT_FDCWD, path.c_str(), out);
}

int read_link_attributes(run_context& ctx, const std::string& path, struct stat& out) {
    return read_link_attributes_at(ctx, AT_FDCWD, path.c_str(), out);
}

}  // namespace talvane
