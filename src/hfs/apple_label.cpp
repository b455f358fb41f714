/*
 * Lays out an Apple partition map for the session and, given a boot file, makes room for its
 * driver. The boot file is read and checked first; its boot blocks go into the volume header and
 * its driver is given the next free sectors. The map's numbers are worked out after that, since
 * they depend on the advanced sector count. The layout code sees only a struct of values and a
 * byte buffer. Failures come back as -1, with the error kept in the shared HFS control block.
 */
#include "hfs/apple_label.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "hfs/hfs_state.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t MAP_BLOCK = 512;
constexpr uint32_t DRIVER_BLOCK = 2048;
constexpr std::size_t ENTRY_SIZE = 512;
constexpr uint32_t ENTRY_STATUS = 0x33;
constexpr uint32_t HFS_PARTITION_START = 16;   // the map area, in 512-byte blocks

void put_text(uint8_t* p, std::size_t field, const std::string& text) {
    std::memset(p, 0, field);
    std::memcpy(p, text.data(), std::min(field, text.size()));
}

// Each entry repeats the size of the whole map, so a change in the number of entries has to reach
// all of them.
void put_entry(uint8_t* p, uint32_t entries, uint32_t first, uint32_t count, const std::string& name,
               const std::string& type) {
    std::memset(p, 0, ENTRY_SIZE);
    p[0] = 'P';
    p[1] = 'M';
    set_32_be(p + 4, entries);
    set_32_be(p + 8, first);
    set_32_be(p + 12, count);
    put_text(p + 16, 32, name);
    put_text(p + 48, 32, type);
    set_32_be(p + 80, 0);
    set_32_be(p + 84, count);
    set_32_be(p + 88, ENTRY_STATUS);
}

// The boot file's own entry for its driver, with this map's numbers.
void put_driver_entry(uint8_t* p, const uint8_t* boot_head, uint32_t entries, uint32_t first) {
    // The length, name, type and all other fields stay as the boot file has them; just these two
    // depend on the disc.
    std::memcpy(p, boot_head + 512, ENTRY_SIZE);
    set_32_be(p + 4, entries);
    set_32_be(p + 8, first);
}

// Clears nothing, so the rest of a boot file's block copied in beforehand survives, its driver
// list included.
void put_descriptor_map(uint8_t* p, uint32_t block_size, uint32_t blocks) {
    p[0] = 'E';
    p[1] = 'R';
    set_16_be(p + 2, block_size);
    set_32_be(p + 4, blocks);
    set_16_be(p + 8, 1);    // device type
    set_16_be(p + 10, 1);   // device id
}

// The boot file's parts the label needs; errno is set on a failure.
struct boot_file_parts {
    uint8_t head[HFS_BOOT_HEAD] = {};
    uint8_t boot_blocks[HFS_BOOT_BLOCKS] = {};
    uint64_t size = 0;
};

bool read_exactly(int fd, uint8_t* out, std::size_t want, uint64_t at) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // End of file sets no errno, so one is set here for the callers that report it.
            errno = EIO;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the boot file; -1 with the error text set.
int read_boot_file(hfs_control& c, const std::string& path, boot_file_parts& parts) {
    const char* name = path.c_str();
    struct stat st {};
    if (::stat(name, &st) != 0) {
        c.error = hfs_error{std::string(), errno, 0};
        set_hfs_error_text(c, "unable to stat HFS boot file %s", name);
        return -1;
    }
    // Without waiting on a FIFO or device put in its place.
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        c.error = hfs_error{std::string(), errno, 0};
        set_hfs_error_text(c, "unable to open HFS boot file %s", name);
        return -1;
    }
    struct close_on_exit {
        int fd;
        ~close_on_exit() { ::close(fd); }
    } closer{fd};
    // The opened file is examined again, because the path may by now lead to another file than
    // stat saw; the size used below is from this call.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_exactly(fd, parts.head, HFS_BOOT_HEAD, 0)) {
        // A file that is not regular fails without a system error, so EINVAL stands in for errno.
        c.error = hfs_error{std::string(), S_ISREG(st.st_mode) ? errno : EINVAL, 0};
        set_hfs_error_text(c, "unable to read HFS boot file %s", name);
        return -1;
    }
    parts.size = static_cast<uint64_t>(st.st_size);
    // Without boot blocks this tests the head and the size alone. Passing means at least 3072
    // bytes, so the subtraction for the next read cannot wrap.
    if (check_hfs_boot_file(parts.head, HFS_BOOT_HEAD, nullptr, 0, parts.size) == hfs_boot_file_fault::not_a_boot_file) {
        c.error = hfs_error{std::string(), EINVAL, 0};
        set_hfs_error_text(c, "%s is not a HFS boot file", name);
        return -1;
    }
    if (!read_exactly(fd, parts.boot_blocks, HFS_BOOT_BLOCKS, parts.size - HFS_BOOT_BLOCKS)) {
        c.error = hfs_error{std::string(), errno, 0};
        set_hfs_error_text(c, "unable to read HFS boot block %s", name);
        return -1;
    }
    if (check_hfs_boot_file(parts.head, HFS_BOOT_HEAD, parts.boot_blocks, HFS_BOOT_BLOCKS, parts.size) !=
        hfs_boot_file_fault::none) {
        c.error = hfs_error{std::string(), EINVAL, 0};
        set_hfs_error_text(c, "%s does not contain a valid boot block", name);
        return -1;
    }
    return 0;
}

}  // namespace

hfs_boot_file_fault check_hfs_boot_file(const uint8_t* head, std::size_t head_size, const uint8_t* boot_blocks,
                                        std::size_t boot_size, uint64_t file_size) {
    // The driver is what lies between the head and the boot blocks.
    if (head == nullptr || head_size < HFS_BOOT_HEAD || file_size < HFS_BOOT_HEAD + HFS_BOOT_BLOCKS)
        return hfs_boot_file_fault::not_a_boot_file;
    // Offset 560 is the type field, 48 bytes into the map entry at 512. Just 12 bytes are
    // compared, so a longer type such as Apple_Driver43 passes too.
    if (std::memcmp(head + 512, "PM", 2) != 0 || std::memcmp(head + 560, "Apple_Driver", 12) != 0)
        return hfs_boot_file_fault::not_a_boot_file;
    if (boot_blocks == nullptr) return hfs_boot_file_fault::none;
    if (boot_size < HFS_BOOT_BLOCKS || boot_blocks[0] != 0x4C || boot_blocks[1] != 0x4B)
        return hfs_boot_file_fault::no_boot_block;
    return hfs_boot_file_fault::none;
}

void write_apple_label(uint8_t* label, const apple_label_values& v) {
    const bool driver = v.boot_head != nullptr;
    const uint32_t block = driver ? DRIVER_BLOCK : MAP_BLOCK;
    const uint32_t entries = driver ? 3 : 2;
    // Block 0: the driver descriptor map (the boot file's own, with this
    // disc's numbers, when it brings a driver).
    if (driver) std::memcpy(label, v.boot_head, 512);
    // The descriptor counts in its own block size: 1000 sectors are 1000 blocks with a driver, and
    // 4000 blocks of 512 bytes without.
    put_descriptor_map(label, block, DRIVER_BLOCK / block * v.device_sectors);
    if (driver) set_32_be(label + 18, v.driver_sector * (DRIVER_BLOCK / block));

    uint32_t at = 1;
    // Entries fill consecutive blocks from block 1: bytes 2048, 4096 and 6144 with a driver, 512
    // and 1024 without. Both layouts end within the 8192 bytes of the label.
    put_entry(label + at++ * block, entries, 1, entries, "Apple", "Apple_partition_map");
    if (driver) put_driver_entry(label + at++ * block, v.boot_head, entries, v.driver_sector * (DRIVER_BLOCK / block));
    put_entry(label + at * block, entries, HFS_PARTITION_START, v.hfs_blocks, v.volume_name, "Apple_HFS");
    if (!driver) return;

    // The same map in 512-byte blocks, around the first copy's block at
    // byte 2048.
    uint32_t pos = MAP_BLOCK;
    // Hands out bytes 512, 1024 and 1536 for the three entries; a fourth would land at 2560, past
    // the entry already written at 2048.
    auto next = [&]() {
        uint8_t* p = label + pos;
        pos += MAP_BLOCK;
        if (pos == DRIVER_BLOCK) pos += MAP_BLOCK;
        return p;
    };
    put_entry(next(), entries, 1, entries, "Apple", "Apple_partition_map");
    // The driver's start is now in 512-byte blocks: sector 900 becomes 3600, where the first copy
    // holds 900.
    if (std::memcmp(v.boot_head + 512, "PM", 2) == 0)
        put_driver_entry(next(), v.boot_head, entries, v.driver_sector * (DRIVER_BLOCK / MAP_BLOCK));
    put_entry(next(), entries, HFS_PARTITION_START, v.hfs_blocks, v.volume_name, "Apple_HFS");
}

int make_apple_label(run_context& ctx) {
    hfs_state& h = ctx.state<hfs_state>();
    hfs_control& c = h.control;
    const settings& o = ctx.opts;
    std::vector<uint8_t> head;
    uint32_t driver_sectors = 0;
    if (o.boot_hfs_file_given) {
        auto parts = std::make_unique<boot_file_parts>();
        if (read_boot_file(c, o.boot_hfs_file, *parts) != 0) return -1;
        // The boot blocks of the volume come from the end of the boot file.
        std::memcpy(c.header(), parts->boot_blocks, HFS_BOOT_BLOCKS);
        head.assign(parts->head, parts->head + HFS_BOOT_HEAD);
        h.boot.present = true;
        h.boot.path = o.boot_hfs_file;
        h.boot.offset = HFS_BOOT_HEAD;
        // Cannot go below zero, as the check demanded room for both parts. A file of exactly 3072
        // bytes has an empty driver and takes no sectors.
        h.boot.size = parts->size - HFS_BOOT_HEAD - HFS_BOOT_BLOCKS;
        h.boot.sector = ctx.next_free_sector;
        // Rounded up to whole sectors: a driver of 5000 bytes takes 3.
        const uint64_t sectors = (h.boot.size + DRIVER_BLOCK - 1) / DRIVER_BLOCK;
        if (uint64_t(ctx.next_free_sector) + sectors > 0xFFFFFFFFu) {
            c.error = hfs_error{std::string(), EFBIG, 0};
            set_hfs_error_text(c, "unable to read HFS boot file %s", o.boot_hfs_file.c_str());
            return -1;
        }
        driver_sectors = static_cast<uint32_t>(sectors);
        ctx.next_free_sector += driver_sectors;
        ctx.state<writer_state>().hfs_extra_sectors += driver_sectors;
    }
    if (o.verbose > 1)
        message("Creating HFS Label %s %s\n", head.empty() ? "" : "with boot file", o.boot_hfs_file.c_str());

    // The numbers count from the session start, where the map lies.
    const uint32_t session = ctx.next_free_sector - ctx.session_first_extent;
    apple_label_values v;
    v.device_sectors = session;
    // The session count already includes the driver, so its sectors come off again, along with the
    // 4 sectors of the map area. A session of 1000 sectors with a 10-sector driver gives 4 * (1000
    // - 4 - 10) = 3944 blocks.
    v.hfs_blocks = 4 * (session - HFS_PARTITION_START / 4 - driver_sectors);
    v.volume_name = o.volume_id;
    v.boot_head = head.empty() ? nullptr : head.data();
    v.driver_sector = h.boot.sector - ctx.session_first_extent;
    if (c.header_buffer.size() < HFS_LABEL_BYTES) c.header_buffer.resize(HFS_LABEL_BYTES, 0);
    write_apple_label(c.header_buffer.data(), v);
    return 0;
}

}  // namespace talvane
