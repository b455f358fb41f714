#include "writer/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/image_tree.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "core/output_sink.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;
constexpr std::size_t CHUNK = 32768;
// Files at least this large are copied inside the kernel when the output
// allows it; smaller ones go through the sink's buffer.
constexpr uint64_t DIRECT_COPY_MIN = 1 << 20;
constexpr std::size_t DIRECT_COPY_STEP = 8 << 20;

class host_file {
public:
    explicit host_file(int fd) : fd_(fd) {}
    ~host_file() { if (fd_ >= 0) ::close(fd_); }
    host_file(const host_file&) = delete;
    host_file& operator=(const host_file&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads up to `want` bytes at `offset`; stops early at end of file, on an
// error (then `error` holds errno), or once `enough` bytes are there.
std::size_t read_full(int fd, uint8_t* buffer, std::size_t want, uint64_t offset, int& error,
                      std::size_t enough = SIZE_MAX) {
    std::size_t got = 0;
    error = 0;
    while (got < want && got < enough) {
        ssize_t n = ::pread(fd, buffer + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

failure changed_file(const std::string& path) {
    return error_failure(-1, "File '%s' did shrink.\nFiles must not be changed while talvane runs!\n", path.c_str());
}

failure short_read(const std::string& path, int error) {
    if (error == 0) return changed_file(path);
    return plain_failure(1, "Cannot read from '%s'\n", path.c_str());
}

uint32_t progress_interval(const run_context& ctx) { return ctx.opts.gui ? 500 : 5000; }

void progress(run_context& ctx, uint32_t before) {
    if (ctx.opts.verbose <= 0) return;
    uint32_t every = progress_interval(ctx);
    if (before / every == ctx.write_extent / every) return;
    std::time_t now = wall_time();
    double fraction = ctx.next_free_sector ? double(ctx.write_extent) / double(ctx.next_free_sector) : 1.0;
    // Elapsed wall time since the write pass began (the run's time may be
    // fixed for a reproducible image).
    const std::time_t start = ctx.clock.wall_reading;
    std::time_t finish = start;
    if (ctx.write_extent != 0)
        finish = start + static_cast<std::time_t>(double(now - start) * double(ctx.next_free_sector) /
                                                  double(ctx.write_extent));
    char date[64] = {};
    date_text(finish, ctx.clock.zone, date);
    message("%6.2f%% done, estimate finish %s", 100.0 * fraction, date);
    std::fflush(stderr);
}

// In-kernel copy of whole sectors; returns the bytes copied (fewer than
// `bytes` when the kernel cannot copy between these files: the caller goes on
// with ordinary reads).  A file that ends early is reported here.
result<uint64_t> direct_copy(run_context& ctx, output_sink& sink, int in, const std::string& path, uint64_t bytes,
                             uint64_t offset) {
    int out = sink.direct_fd();
    TALVANE_TRY(sink.status());
    uint64_t done = 0;
    const bool reporting = ctx.opts.verbose > 0;
    const uint32_t every = progress_interval(ctx);
    while (done < bytes) {
        std::size_t step = bytes - done < DIRECT_COPY_STEP ? static_cast<std::size_t>(bytes - done) : DIRECT_COPY_STEP;
        if (reporting) {
            // A step ends where the next multiple of the progress interval
            // is crossed, so that every crossing gets its line.
            const uint64_t sectors_left = every - ctx.write_extent % every;
            const uint64_t to_crossing = sectors_left * SECTOR - done % SECTOR;
            if (to_crossing < step) step = static_cast<std::size_t>(to_crossing);
        }
        off_t in_offset = static_cast<off_t>(offset + done);
        ssize_t n = ::copy_file_range(in, &in_offset, out, nullptr, step, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not possible between these files, or a failure: the ordinary
            // path continues from here and reports read or write errors.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                ctx.state<writer_state>().direct_copy_unavailable = true;
            break;
        }
        if (n == 0) return short_read(path, 0);
        done += static_cast<uint64_t>(n);
        sink.account_direct(static_cast<uint64_t>(n));
        // Whole sectors are accounted as they complete.
        uint32_t before = ctx.write_extent;
        ctx.write_extent = static_cast<uint32_t>(before + (done / SECTOR) - ((done - n) / SECTOR));
        progress(ctx, before);
    }
    return done;
}

// The directory a host path names its file in, kept open while the files
// of one directory are copied one after another: each file is then opened
// by its last name alone, without walking the whole path again.  Paths are
// split at their last "/", so every file is opened in the very directory its
// path names (graft points and merged trees included); whatever the opened
// object is, it is checked to be the scanned one afterwards.
class host_directory {
public:
    host_directory() = default;
    ~host_directory() { reset(); }
    host_directory(const host_directory&) = delete;
    host_directory& operator=(const host_directory&) = delete;

    // Opens `path`: relative to the kept directory when it lies in it (the
    // directory opened for it first), else as it stands.
    int open_file(const std::string& path, int flags) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) return ::open(path.c_str(), flags);
        const std::size_t dir_length = slash == 0 ? 1 : slash;
        if (fd_ < 0 || dir_.size() != dir_length || path.compare(0, dir_length, dir_) != 0) {
            reset();
            dir_.assign(path, 0, dir_length);
            fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
        }
        // A directory that cannot be opened: the whole path gives the
        // system's own answer (and its message).
        if (fd_ < 0) return ::open(path.c_str(), flags);
        return ::openat(fd_, path.c_str() + slash + 1, flags);
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        dir_.clear();
    }

private:
    std::string dir_;
    int fd_ = -1;
};

result<> copy_data(run_context& ctx, const std::string& path, uint64_t size, output_sink& sink, uint64_t offset,
                   const file_node* scanned, host_directory& where) {
    // Nothing more is read once the image cannot be completed.
    TALVANE_TRY(sink.status());
    image_data_observer* observer = sink.observer();

    // The data must come from the object that was scanned: opened without
    // waiting (a FIFO put in its place must not hang the run) and, unless
    // links are followed, without following a link put in its place; then
    // checked to be that regular file, by device and inode.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (scanned != nullptr && !ctx.opts.follow_links) flags |= O_NOFOLLOW;
    int fd = where.open_file(path, flags);
    if (fd < 0) return plain_failure(1, "cannot open '%s': %s\n", path.c_str(), std::strerror(errno));
    host_file file(fd);
    struct stat st {};
    // Anything but a regular file (a FIFO, a device, a directory) gives no
    // file data; another regular file in the scanned one's place is a change.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return plain_failure(1, "Cannot read from '%s'\n", path.c_str());
    if (scanned != nullptr &&
        !is_scanned_data(*scanned, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)))
        return changed_file(path);
    // The exporter digests the very file that is copied, through this
    // descriptor.
    bool listed = false;
    if (observer != nullptr) {
        result<bool> matched = observer->match_file(path, size, offset, fd);
        if (!matched) return std::move(matched).error();
        listed = *matched;
    }
    if (listed) TALVANE_TRY(observer->file_listed(path, size));

    uint64_t remaining = size;
    uint64_t position = offset;
    // The in-kernel copy hands no bytes to an observer: it serves files that
    // the observer does not need to see (none attached, or a listed file).
    if ((observer == nullptr || listed) && size >= DIRECT_COPY_MIN &&
        !ctx.state<writer_state>().direct_copy_unavailable && sink.direct_copy_possible()) {
        uint64_t whole = size / SECTOR * SECTOR;
        result<uint64_t> copied = direct_copy(ctx, sink, fd, path, whole, offset);
        if (!copied) return std::move(copied).error();
        const uint64_t done = *copied;
        remaining -= done;
        position += done;
    }

    std::vector<uint8_t>& buffer = ctx.state<writer_state>().copy_buffer;
    if (buffer.size() < CHUNK) buffer.assign(CHUNK, 0);
    while (remaining > 0) {
        // The chunk's sectors are read at once: a small file takes one read,
        // which ends at its end of file; no read is made once its recorded
        // bytes are in.  Only what the read left of the chunk is zeroed.
        const std::size_t data = remaining < CHUNK ? static_cast<std::size_t>(remaining) : CHUNK;
        const std::size_t chunk = (data + SECTOR - 1) / SECTOR * SECTOR;
        int error = 0;
        std::size_t got = read_full(fd, buffer.data(), chunk, position, error, data);
        if (got < data) return short_read(path, error);
        if (chunk > got) std::memset(buffer.data() + got, 0, chunk - got);
        bool last = remaining <= CHUNK;
        if (!listed && observer) TALVANE_TRY(observer->image_bytes(buffer.data(), chunk));
        sink.write(buffer.data(), chunk, 1, last);
        TALVANE_TRY(sink.status());
        uint32_t before = ctx.write_extent;
        ctx.write_extent += static_cast<uint32_t>(chunk / SECTOR);
        progress(ctx, before);
        remaining -= data;
        position += data;
    }
    return {};
}

// The failure of a copy is kept in the sink, with the write failures: the
// first one ends the write pass after its step.
bool copied(output_sink& sink, result<> copy) {
    if (copy) return true;
    sink.fail(std::move(copy).error());
    return false;
}

}  // namespace

void copy_file_data(run_context& ctx, const std::string& path, uint64_t size, output_sink& sink, uint64_t offset,
                    const file_node* scanned) {
    host_directory where;
    copied(sink, copy_data(ctx, path, size, sink, offset, scanned, where));
}

void write_pending_files(run_context& ctx, output_sink& sink) {
    writer_state& w = ctx.state<writer_state>();
    if (ctx.opts.hfs) write_zero_sectors(ctx, sink, w.hfs_pad_sectors);
    if (ctx.opts.verbose > 2) {
        if (ctx.opts.hfs)
            message("Total extents scheduled to be written (inc HFS) = %d\n",
                    static_cast<int>(ctx.next_free_sector - ctx.session_first_extent));
        else
            message("Total extents scheduled to be written = %u\n", ctx.next_free_sector - ctx.session_first_extent);
    }
    host_directory where;
    for (pending_file& p : w.pending_files) {
        if (sink.failed()) return;
        if (p.zeros) {
            write_zero_sectors(ctx, sink, (p.size + SECTOR - 1) / SECTOR);
            ctx.translation_table_bytes += p.size;
        } else if (p.generated) {
            std::vector<uint8_t>& contents = p.entry->generated_contents();
            uint32_t sectors = static_cast<uint32_t>((p.size + SECTOR - 1) / SECTOR);
            contents.resize(std::size_t(sectors) * SECTOR, 0);
            write_image_sectors(ctx, sink, contents.data(), sectors, true);
            ctx.translation_table_bytes += static_cast<uint32_t>(p.size);
            std::vector<uint8_t>().swap(contents);
        } else {
            // The tree's names are released by now (the paths were handed
            // over), but the entry still holds what the scan found: the
            // opened file is checked against it.
            const std::string path = p.path.empty() && p.entry ? p.entry->whole_name() : p.path;
            if (!copied(sink, copy_data(ctx, path, p.size, sink, p.data_offset, p.entry, where))) return;
            std::string().swap(p.path);
        }
        if (ctx.opts.hfs || ctx.opts.dvd_video) write_zero_sectors(ctx, sink, p.pad_sectors);
    }
    if (sink.failed()) return;
    std::vector<pending_file>().swap(w.pending_files);
    // HFS hybrid: the HFS tail and the HFS boot driver.
    if (w.layout_feature) w.layout_feature->after_file_data(ctx, sink);
    if (sink.failed()) return;
    if (ctx.opts.verbose > 0) {
        if (ctx.opts.hfs) {
            const uint32_t written = ctx.write_extent - ctx.session_first_extent;
            message("Total extents actually written (inc HFS) = %d\n", static_cast<int>(written));
            message("(Size of ISO volume = %d, HFS extra = %d)\n", static_cast<int>(written - w.hfs_extra_sectors),
                    static_cast<int>(w.hfs_extra_sectors));
        }
        message("Total translation table size: %d\n", static_cast<int>(ctx.translation_table_bytes));
        message("Total rockridge attributes bytes: %d\n", static_cast<int>(ctx.rr_bytes_total));
        message("Total directory bytes: %d\n", static_cast<int>(ctx.directory_bytes_total));
        message("Path table size(bytes): %d\n", static_cast<int>(ctx.path_table_bytes));
    }
}

}  // namespace talvane
