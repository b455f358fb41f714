/*
 * Serves whole 2048-byte sectors from a descriptor or a caller's buffer. The file's sector count
 * is fixed once, in the constructor. Both reads first check the request through holds(), so a
 * refused one leaves `out` untouched.
 */
#include "sessions/sector_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace talvane {

file_sector_source::file_sector_source(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        open_error_ = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        // Rounds down: 5000 bytes give 2 sectors, so sector 2 is refused.
        sectors_ = static_cast<uint64_t>(st.st_size) / OLD_SECTOR;
        return;
    }
    // A device: its size is where a seek to the end lands, when it tells.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    // With the maximum, holds() refuses no 32-bit request, and the end shows only as a zero-byte
    // pread.
    sectors_ = end > 0 ? static_cast<uint64_t>(end) / OLD_SECTOR : std::numeric_limits<uint64_t>::max();
}

file_sector_source::~file_sector_source() {
    if (fd_ >= 0) ::close(fd_);
}

bool file_sector_source::read(uint32_t sector, uint32_t count, uint8_t* out, std::string& why) {
    if (!holds(sector, count)) {
        why = "past the end of the image (" + std::to_string(sectors_) + " sectors)";
        return false;
    }
    const std::size_t want = std::size_t(count) * OLD_SECTOR;
    std::size_t got = 0;
    // Widened before multiplying: sector 2097152 lies at byte 4294967296, which would wrap to 0 in
    // 32 bits.
    off_t at = static_cast<off_t>(uint64_t(sector) * OLD_SECTOR);
    while (got < want) {
        const ssize_t n = ::pread(fd_, out + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        // Without this exit `got` would stop growing and the loop would never end.
        if (n == 0) {
            why = "the image ends early";
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool memory_sector_source::read(uint32_t sector, uint32_t count, uint8_t* out, std::string& why) {
    if (!holds(sector, count)) {
        why = "past the end of the image (" + std::to_string(sector_count()) + " sectors)";
        return false;
    }
    // A zero count passes holds() even when `data_` is null, which memcpy must not be given.
    if (count != 0) std::memcpy(out, data_ + std::size_t(sector) * OLD_SECTOR, std::size_t(count) * OLD_SECTOR);
    return true;
}

}  // namespace talvane
