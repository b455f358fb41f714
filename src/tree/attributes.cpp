// Host attribute lookups and the rewriting of owners and permissions.
#include "tree/attributes.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/run_context.h"
#include "tree/lookahead.h"

namespace talvane {

// Any one switch is enough to send a lookup through rationalize_attributes, which then tests each
// switch again for its own field.
bool rationalization_active(const settings& o) {
    return o.rationalize_uid || o.rationalize_gid || o.rationalize_file_mode || o.rationalize_dir_mode;
}

// Owner and group are set independently of the type. Permissions depend on it: regular files and
// directories each obey their own switch, while other types, such as symbolic links and devices,
// are rewritten when either mode switch is on.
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

    // A mode given by the user replaces all twelve permission bits, and the type bits are put back
    // by hand because st_mode carries both. With 0644 a regular file becomes S_IFREG | 0644.
    if (regular && o.file_mode_given) {
        st.st_mode = S_IFREG | (o.file_mode & 07777);
    } else if (directory && o.dir_mode_given) {
        st.st_mode = S_IFDIR | (o.dir_mode & 07777);
    } else {
        // Everyone may read; execute is given to everyone when anyone had
        // it; nobody may write, and the set-id and sticky bits go.
        mode_t mode = st.st_mode;
        // Taken before any bits are added, from the host's own mode. For example 0750 has execute,
        // so it becomes 0755 and then 0555 once write is removed; 0640 becomes 0444. The type bits
        // are never touched here.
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
    // Copied after the clamp, so both times also stay within the run's second.
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
}

namespace {

// Shared body of both lookups; only `flags` decides whether a link is followed. The owner and mode
// go to `raw` before the rewriting, because a read-access decision needs what the host enforces,
// not what the image will show. On failure errno is left as fstatat set it.
int lookup(run_context& ctx, int dir_fd, const char* name, struct stat& out, host_owner* raw, int flags) {
    if (::fstatat(dir_fd, name, &out, flags) != 0) return -1;
    if (raw) *raw = host_owner{out.st_uid, out.st_mode};
    if (rationalization_active(ctx.opts)) rationalize_attributes(ctx.opts, out);
    clamp_host_times(ctx.clock, out);
    return 0;
}

// The whole text of a small file under /proc, or false.
bool read_small_file(const char* path, std::string& text, int& error) {
    error = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // One read of at most 256 bytes; longer text is cut there.
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Saved before close, which may change errno.
    if (n < 0) error = errno;
    ::close(fd);
    if (n < 0) return false;
    text.assign(buf, static_cast<std::size_t>(n));
    return true;
}

// The initial user namespace maps every user id to itself.
bool initial_user_namespace() {
    std::string map;
    int error = 0;
    if (!read_small_file("/proc/self/uid_map", map, error)) return false;
    unsigned long inside = 1, outside = 1, count = 0;
    // The one line accepted is "0 0 4294967295", the full identity map. The newline must be the
    // last character, so a map of several ranges is refused.
    return std::sscanf(map.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
           count == 4294967295UL && map.find('\n') == map.size() - 1;
}

// No security module confines the process: none shows a label for it, or
// the one that does calls it unconfined.
bool no_confinement() {
    std::string label;
    int error = 0;
    // EINVAL and ENOENT count as no module offering a label; any other error counts as confined,
    // which only leads to the real access check.
    if (!read_small_file("/proc/self/attr/current", label, error)) return error == EINVAL || error == ENOENT;
    while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) label.pop_back();
    // The match is exact: a label that merely starts with "unconfined" still counts as
    // confinement.
    return label.empty() || label == "unconfined";
}

// Root's capabilities to pass the read checks, effective and permitted.
bool can_read_everything() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 of the call fills two 32-bit words per set, so the array needs two elements. Both
    // wanted capabilities have numbers below 32 and lie in the first word.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t wanted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Either capability is enough, but the same one must be both effective and permitted.
    return (data[0].effective & data[0].permitted & wanted) != 0;
}

}  // namespace

int read_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out, host_owner* raw) {
    return lookup(ctx, dir_fd, name, out, raw, 0);
}

int read_link_attributes_at(run_context& ctx, int dir_fd, const char* name, struct stat& out, host_owner* raw) {
    return lookup(ctx, dir_fd, name, out, raw, AT_SYMLINK_NOFOLLOW);
}

// Repeats the steps of `lookup` on an answer obtained earlier, so the result is the same as from a
// direct call. The stored error is put into errno, where callers look for it.
int finish_link_lookup(run_context& ctx, const link_lookup& answer, struct stat& out, host_owner* raw) {
    if (answer.status != 0) {
        errno = answer.error;
        return -1;
    }
    out = answer.st;
    if (raw) *raw = host_owner{out.st_uid, out.st_mode};
    if (rationalization_active(ctx.opts)) rationalize_attributes(ctx.opts, out);
    clamp_host_times(ctx.clock, out);
    return 0;
}

read_access_rule learn_read_access_rule() {
    read_access_rule r;
    r.known = true;
    r.real_uid = ::getuid();
    r.unconfined = initial_user_namespace() && no_confinement();
    // Depends on `unconfined` from the line above, so root's answer is never set without it.
    r.root_reads_all = r.unconfined && r.real_uid == 0 && can_read_everything();
    return r;
}

bool permissions_from_attributes(int dir_fd) {
    struct statfs fs {};
    if (::fstatfs(dir_fd, &fs) != 0) return false;
    // f_type is signed on common platforms; the cast lets values with the top bit set, such as the
    // Btrfs one, match where long has 32 bits.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:       // ext2, ext3, ext4
    case 0x58465342UL:   // XFS
    case 0x9123683EUL:   // Btrfs
    case 0x01021994UL:   // tmpfs
    case 0x858458F6UL:   // ramfs
    case 0xF2F52010UL:   // F2FS
        return true;
    // An unlisted file system, like a failed fstatfs, gives false, and the caller then has to ask
    // the host about each file.
    default:
        return false;
    }
}

int read_attributes(run_context& ctx, const std::string& path, struct stat& out) {
    return read_attributes_at(ctx, AT_FDCWD, path.c_str(), out);
}

int read_link_attributes(run_context& ctx, const std::string& path, struct stat& out) {
    return read_link_attributes_at(ctx, AT_FDCWD, path.c_str(), out);
}

}  // namespace talvane
