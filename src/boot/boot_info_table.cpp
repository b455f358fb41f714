// The boot info table: 56 bytes patched into a host boot image at byte 8
// (primary descriptor sector, image sector, image length, checksum of the
// image from byte 64 on), so that boot code can find itself on the disc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "boot/eltorito.h"
#include "boot/host_boot_file.h"
#include "core/image_tree.h"
#include "core/encoding.h"

namespace talvane {

namespace {

constexpr std::size_t BLOCK = 2048;

// Fills up to BLOCK bytes; fewer only at the end of the file.  Returns the
// byte count or -1.
ssize_t read_block(int fd, uint8_t* buffer) {
    std::size_t got = 0;
    while (got < BLOCK) {
        ssize_t n = ::read(fd, buffer + got, BLOCK - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

result<> patch_boot_info_table(const std::string& host_path, uint32_t pvd_sector, uint32_t image_sector,
                               uint32_t recorded_size, const file_node* scanned) {
    const char* path = host_path.c_str();
    // Opened without waiting (a FIFO put in its place must not hang the
    // run); only a regular file is patched.
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return boot_system_failure("Error opening boot image file '%s' for update.\n", host_path);
    struct stat st {};
    // Only the scanned file is read and patched: a file another directory
    // put in its place is left alone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (scanned != nullptr &&
         !is_scanned_data(*scanned, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)))) {
        ::close(fd);
        return plain_failure(1, "Boot image file '%s' changed underneath us!\n", path);
    }

    // Sum of the little-endian 32-bit words from byte 64 to the end; the
    // last block counts as zero padded.
    uint32_t checksum = 0;
    uint64_t total = 0;
    uint8_t buffer[BLOCK];
    for (;;) {
        ssize_t n = read_block(fd, buffer);
        if (n < 0) {
            failure f = boot_system_failure("Error reading boot image file '%s'.\n", host_path);
            ::close(fd);
            return f;
        }
        if (n == 0) break;
        if (total % 4 != 0) {
            ::close(fd);
            return plain_failure(1, "Odd alignment at non-end-of-file in boot image '%s'.\n", path);
        }
        std::memset(buffer + n, 0, BLOCK - static_cast<std::size_t>(n));
        std::size_t from = 0;
        if (total < BOOT_INFO_CHECKSUM_START)
            from = static_cast<std::size_t>(std::min<uint64_t>(BOOT_INFO_CHECKSUM_START - total, BLOCK));
        for (std::size_t i = from; i + 4 <= BLOCK; i += 4) checksum += get_32_le(buffer + i);
        total += static_cast<uint64_t>(n);
    }
    if (total != recorded_size) {
        ::close(fd);
        return plain_failure(1, "Boot image file '%s' changed underneath us!\n", path);
    }
    // The table must lie inside the file: writing it must never make the
    // file longer than the data the image records for it.
    if (total < BOOT_INFO_CHECKSUM_START) {
        ::close(fd);
        return plain_failure(1, "Boot image file '%s' is too small for a boot info table (%u bytes, need %u).\n",
                             path, static_cast<unsigned>(total), static_cast<unsigned>(BOOT_INFO_CHECKSUM_START));
    }

    uint8_t table[BOOT_INFO_TABLE_SIZE] = {};
    set_32_le(table + 0, pvd_sector);
    set_32_le(table + 4, image_sector);
    set_32_le(table + 8, recorded_size);
    set_32_le(table + 12, checksum);
    std::size_t done = 0;
    while (done < sizeof table) {
        ssize_t n = ::pwrite(fd, table + done, sizeof table - done, BOOT_INFO_TABLE_OFFSET + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure f = boot_system_failure("Error writing boot info table into boot image file '%s'.\n", host_path);
            ::close(fd);
            return f;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return boot_system_failure("Error writing boot info table into boot image file '%s'.\n", host_path);
    return {};
}

}  // namespace talvane
