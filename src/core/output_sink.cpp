#include "core/output_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/run_context.h"

namespace talvane {

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;
// The test comes before a write, so a write is never divided between parts. With plain 2048-byte
// writes, 524287 of them give 1073739776, still within the limit; one more gives 1073741824, and
// the write after that opens the next part.
constexpr uint64_t PART_LIMIT = 1073741823;   // a part ends at the first write past this
constexpr std::size_t SECTOR = 2048;
constexpr std::size_t XA_SUBHEADER = 8;

failure fwrite_failure(std::size_t item_size, std::size_t count) {
    return plain_failure(1, "cannot fwrite %d*%d\n", static_cast<int>(item_size), static_cast<int>(count));
}

// After a split output of `parts` parts: regular files named like later
// parts of the same name (left by an earlier, longer split) go, so that the
// parts in place are the image and nothing else.  Links, devices and FIFOs
// of such names stay.
void remove_stale_parts(const std::string& name, int parts) {
    const std::size_t slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? name : name.substr(slash + 1)) + "_";
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* d = ::readdir(dir)) {
        if (std::strncmp(d->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const long n = split_part_number(d->d_name + prefix.size());
        if (n < parts) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            stale.emplace_back(d->d_name);
    }
    for (const std::string& leaf : stale) ::unlinkat(::dirfd(dir), leaf.c_str(), 0);
    ::closedir(dir);
}

}  // namespace

long split_part_number(const char* text) {
    long n = 0;
    std::size_t digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        if (text[digits] < '0' || text[digits] > '9' || digits >= 9) return -1;
        n = n * 10 + (text[digits] - '0');
    }
    char again[24];
    std::snprintf(again, sizeof again, "%02ld", n);
    return digits > 0 && std::strcmp(again, text) == 0 ? n : -1;
}

output_sink::~output_sink() {
    flush_quietly();
    // Descriptors 0 to 2 belong to the process and stay open; the test also skips the -1 of a sink
    // without a descriptor.
    if (fd_ > 2) ::close(fd_);
}

void output_sink::flush_quietly() {
    // A run that ends early leaves the bytes written so far; errors at this
    // point are not reported.
    settle_quietly();
    if (fd_ >= 0 && !buffer_.empty()) {
        const uint8_t* p = buffer_.data();
        std::size_t left = buffer_.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Cleared even after a failed write, so a second call, such as the destructor's, does not try
    // the same bytes again.
    buffer_.clear();
}

bool output_sink::open_file(const std::string& name) {
    int fd = file_.open(name);
    if (fd < 0) return false;
    attach(fd, name);
    return true;
}

void output_sink::open_split(const std::string& name) {
    // The descriptor stays -1 until the first write() calls open_part(), so a split run that
    // writes nothing creates no part.
    fd_ = -1;
    name_ = name;
    split_ = true;
    split_started_ = false;
    buffer_.reserve(BUFFER_BYTES);
    position_ = 0;
    total_ = 0;
}

void output_sink::abandon() {
    const bool temporary = file_.pending() || !parts_.empty();
    if (temporary) {
        // The background writer may still be using fd_, so it has to finish before the descriptor
        // is closed. The buffered bytes are dropped, not written.
        settle_quietly();
        buffer_.clear();
        if (fd_ > 2) ::close(fd_);
        fd_ = -1;
        file_.discard();
        for (replaced_file& p : parts_) p.discard();
        parts_.clear();
        return;
    }
    flush_quietly();
}

void output_sink::attach(int fd, std::string name) {
    fd_ = fd;
    name_ = std::move(name);
    struct stat st {};
    // A failed fstat counts as not regular, which rules out both the background writer and
    // in-kernel copies.
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buffer_.reserve(BUFFER_BYTES);
    position_ = 0;
    total_ = 0;
    use_background_writer();
}

void output_sink::use_background_writer() {
    // The writer is made once and kept, so later parts of split output use the same one.
    if (regular_ && !writer_ && background_writer::worthwhile()) writer_ = std::make_unique<background_writer>();
}

result<> output_sink::status() const {
    if (failure_) return *failure_;
    return {};
}

void output_sink::fail(failure f) {
    if (!failure_) failure_ = std::move(f);
}

void output_sink::write_failed(std::size_t item_size, std::size_t count) { fail(fwrite_failure(item_size, count)); }

// A write that failed on the background writer's thread, which leaves every
// signal to the run's own thread: a write past the file-size limit gets the
// SIGXFSZ here that a direct write would have got (nothing when it is
// ignored: the run then ends with the message).
bool output_sink::settle() {
    background_writer::failure failed;
    if (!writer_ || writer_->wait(failed)) return true;
    if (failed.error == EFBIG) ::raise(SIGXFSZ);
    write_failed(failed.item_size, failed.count);
    return false;
}

void output_sink::settle_quietly() {
    background_writer::failure failed;
    if (writer_) writer_->wait(failed);
}

void output_sink::drain(std::size_t item_size, std::size_t count) {
    if (!writer_ || buffer_.empty()) {
        write_out(item_size, count);
        return;
    }
    const std::size_t size = buffer_.size();
    background_writer::failure failed;
    if (!writer_->hand_over(fd_, buffer_, item_size, count, failed)) {
        buffer_.clear();
        if (failed.error == EFBIG) ::raise(SIGXFSZ);
        write_failed(failed.item_size, failed.count);
        return;
    }
    position_ += size;
    total_ += size;
}

void output_sink::write_out(std::size_t item_size, std::size_t count) {
    if (!settle()) return;
    const uint8_t* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            buffer_.clear();
            write_failed(item_size, count);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    position_ += buffer_.size();
    total_ += buffer_.size();
    buffer_.clear();
}

void output_sink::put(const void* data, std::size_t size, std::size_t item_size, std::size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (buffer_.size() + size > BUFFER_BYTES) drain(item_size, count);
    if (failed()) return;
    if (size >= BUFFER_BYTES && writer_) {
        // In buffer-sized pieces, so that the kernel's part of writing them
        // is done beside the run too (the buffer is empty here).
        while (size > 0) {
            const std::size_t n = std::min(size, BUFFER_BYTES - buffer_.size());
            buffer_.insert(buffer_.end(), p, p + n);
            p += n;
            size -= n;
            if (buffer_.size() == BUFFER_BYTES) drain(item_size, count);
            if (failed()) return;
        }
        return;
    }
    if (size >= BUFFER_BYTES) {
        // Large pieces go straight to the descriptor.
        if (!settle()) return;
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_failed(item_size, count);
                return;
            }
            p += n;
            size -= static_cast<std::size_t>(n);
            position_ += static_cast<uint64_t>(n);
            total_ += static_cast<uint64_t>(n);
        }
        return;
    }
    buffer_.insert(buffer_.end(), p, p + size);
}

void output_sink::open_part() {
    flush();
    if (failed()) return;
    if (fd_ > 2) ::close(fd_);
    char part[4200];
    std::snprintf(part, sizeof part, "%s_%02d", name_.c_str(), next_part_);
    ++next_part_;
    fd_ = -1;
    replaced_file file;
    fd_ = file.open(part);
    if (fd_ < 0) {
        fail(failure_because(1, part, errno, "Cannot open '%s'.\n", part));
        return;
    }
    parts_.push_back(std::move(file));
    struct stat st {};
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    position_ = 0;
    use_background_writer();
}

void output_sink::write(const void* data, std::size_t item_size, std::size_t count, bool last_of_record) {
    if (failed()) return;
    std::size_t bytes = item_size * count;
    if (split_) {
        if (!split_started_) {
            split_started_ = true;
            open_part();
        } else if (position() > PART_LIMIT) {
            open_part();
        }
        if (failed()) return;
    }
    if (form_ == form::plain) {
        put(data, bytes, item_size, count);
        return;
    }
    if (bytes % SECTOR != 0) {
        fail(error_failure(-1, "Trying to write %d bytes (not a multiple of 2048).\n", static_cast<int>(bytes)));
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::size_t sectors = bytes / SECTOR;
    for (std::size_t i = 0; i < sectors; ++i) {
        uint8_t submode = (last_of_record && i + 1 == sectors) ? 0x89 : 0x08;
        const uint8_t subheader[XA_SUBHEADER] = {0, 0, submode, 0, 0, 0, submode, 0};
        put(subheader, XA_SUBHEADER, item_size, count);
        put(p + i * SECTOR, SECTOR, item_size, count);
        if (failed()) return;
    }
}

void output_sink::flush() {
    if (failed() || !settle()) return;
    if (fd_ >= 0 && !buffer_.empty()) write_out(buffer_.size(), 1);
}

result<> output_sink::close() {
    flush();
    TALVANE_TRY(status());
    if (fd_ > 2) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return plain_failure(1, "Cannot close '%s': %s\n", name_.c_str(), std::strerror(errno));
    }
    fd_ = -1;
    // Everything is written: the finished files take the places of the old.
    if (split_started_) {
        // The -o name itself is not part of split output; an old regular
        // file of that name goes (a link, a device or a FIFO stays).
        struct stat st {};
        if (::lstat(name_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(name_.c_str());
    }
    for (replaced_file& p : parts_)
        if (!p.commit())
            return plain_failure(1, "Cannot replace '%s': %s\n", p.target().c_str(), std::strerror(errno));
    parts_.clear();
    if (split_started_) remove_stale_parts(name_, next_part_);
    if (!file_.commit()) return plain_failure(1, "Cannot replace '%s': %s\n", name_.c_str(), std::strerror(errno));
    return {};
}

namespace {

// The observer sees the bytes first; when it fails, the sink keeps its
// failure and the bytes go nowhere.
bool observe(output_sink& sink, const void* data, std::size_t size) {
    if (sink.failed()) return false;
    if (!sink.observer()) return true;
    result<> seen = sink.observer()->image_bytes(static_cast<const uint8_t*>(data), size);
    if (seen) return true;
    sink.fail(std::move(seen).error());
    return false;
}

}  // namespace

void write_image_bytes(run_context& /*ctx*/, output_sink& sink, const void* data, std::size_t size,
                       bool last_of_record) {
    if (!observe(sink, data, size)) return;
    sink.write(data, size, 1, last_of_record);
}

namespace {

void put_sectors(run_context& ctx, output_sink& sink, const void* data, uint32_t sectors, bool last_of_record) {
    if (sectors == 0) return;
    // write_extent grows even when nothing is written any more, so that a
    // step's own checks of it hold until the write pass ends the run with
    // the kept failure.
    if (observe(sink, data, std::size_t(sectors) * SECTOR)) sink.write(data, SECTOR, sectors, last_of_record);
    ctx.write_extent += sectors;
}

}  // namespace

void write_image_sectors(run_context& ctx, output_sink& sink, const void* data, uint32_t sectors,
                         bool last_of_record) {
    if (sectors == 0) return;
    const std::vector<uint8_t>& patch = ctx.last_sector_patch;
    if (patch.empty() || ctx.write_extent + sectors != ctx.next_free_sector || ctx.last_sector_patch_at >= SECTOR) {
        put_sectors(ctx, sink, data, sectors, last_of_record);
        return;
    }
    // The image's last sector, with the patch over its bytes.
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t last[SECTOR];
    std::memcpy(last, bytes + std::size_t(sectors - 1) * SECTOR, SECTOR);
    std::memcpy(last + ctx.last_sector_patch_at, patch.data(),
                std::min<std::size_t>(patch.size(), SECTOR - ctx.last_sector_patch_at));
    put_sectors(ctx, sink, bytes, sectors - 1, false);
    put_sectors(ctx, sink, last, 1, last_of_record);
}

void write_zero_sectors(run_context& ctx, output_sink& sink, uint32_t sectors) {
    static const uint8_t zeros[32 * SECTOR] = {};
    // 70 sectors go out as 32, 32 and 6.
    while (sectors > 0) {
        uint32_t n = sectors < 32 ? sectors : 32;
        write_image_sectors(ctx, sink, zeros, n);
        sectors -= n;
    }
}

}  // namespace talvane
