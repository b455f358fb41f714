// One 32-byte boot entry of the catalog: media type from the emulation
// options (and, for floppy emulation, from the image size), sector count,
// load segment, and for hard-disk emulation the partition type found in the
// image's master boot record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/eltorito.h"
#include "boot/host_boot_file.h"
#include "core/image_tree.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "core/encoding.h"

namespace talvane {

namespace {

constexpr uint8_t BOOTABLE = 0x88;
constexpr uint8_t NOT_BOOTABLE = 0x00;
constexpr int MBR_SIZE = 512;
constexpr int PARTITION_TABLE = 446;
constexpr int PARTITION_ENTRY = 16;

// Reads the first 512 bytes of a hard-disk image.  The image is opened
// without waiting (a FIFO put in its place must not hang the run) and must
// still be a regular file.
result<> read_mbr(const std::string& path, const file_node* scanned, uint8_t* mbr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return boot_system_failure("Error opening boot image '%s' for read.\n", path);
    struct stat st {};
    int got = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (scanned != nullptr &&
            !is_scanned_data(*scanned, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) {
            ::close(fd);
            return plain_failure(1, "Boot image file '%s' changed underneath us!\n", path.c_str());
        }
        while (got < MBR_SIZE) {
            ssize_t n = ::read(fd, mbr + got, MBR_SIZE - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<int>(n);
        }
    }
    ::close(fd);
    if (got != MBR_SIZE) return plain_failure(1, "Error reading MBR from boot image '%s'.\n", path.c_str());
    return {};
}

// Hard-disk emulation: the image must hold exactly one partition; returns its
// type (the entry's system type).  n is the entry's size in 512-byte sectors.
result<uint8_t> inspect_hard_disk_image(const boot_entry_options& entry, const std::string& path,
                                        const file_node* scanned, uint32_t n) {
    uint8_t mbr[MBR_SIZE];
    TALVANE_TRY(read_mbr(path, scanned, mbr));
    const mbr_check check = check_hard_disk_mbr(mbr, sizeof mbr, entry.not_bootable, n);
    if (!check.boot_signature) message("Warning: boot image '%s' MBR is not a boot sector.\n", path.c_str());
    if (check.result == mbr_check::multiple_partitions)
        return plain_failure(1, "Boot image '%s' has multiple partitions.\n", path.c_str());
    if (check.result != mbr_check::one_partition)
        return plain_failure(1, "Boot image '%s' has no partitions.\n", path.c_str());
    if (check.not_active) message("Warning: partition not marked active.\n");
    if (check.bad_start) message("Warning: partition does not start at 0/1/1.\n");
    if (check.geometry_mismatch)
        message("Warning: image size does not match geometry (%d)\n", static_cast<int>(check.geometry));
    return check.system_type;
}

}  // namespace

mbr_check check_hard_disk_mbr(const uint8_t* mbr, std::size_t size, bool not_bootable, uint32_t n) {
    mbr_check check;
    if (size < static_cast<std::size_t>(MBR_SIZE)) {
        check.result = mbr_check::too_short;
        return check;
    }
    check.boot_signature = mbr[510] == 0x55 && mbr[511] == 0xAA;

    const uint8_t* found = nullptr;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* p = mbr + PARTITION_TABLE + i * PARTITION_ENTRY;
        if (p[4] == 0) continue;
        if (found) {
            check.result = mbr_check::multiple_partitions;
            return check;
        }
        found = p;
    }
    if (!found) {
        check.result = mbr_check::no_partition;
        return check;
    }
    check.result = mbr_check::one_partition;
    check.not_active = !not_bootable && found[0] != 0x80;

    // CHS: head in byte 1, sector in bits 0-5 of byte 2, cylinder in byte 3
    // with its two high bits in bits 6-7 of byte 2.
    auto cylinder = [](const uint8_t* chs) { return uint32_t(chs[2]) | (uint32_t(chs[1] & 0xC0) << 2); };
    const uint8_t* start = found + 1;
    const uint8_t* end = found + 5;
    check.bad_start = cylinder(start) != 0 || start[0] != 1 || (start[1] & 0x3F) != 1;
    check.geometry = (cylinder(end) + 1) * (uint32_t(end[0]) + 1) * uint32_t(end[1] & 0x3F);
    check.geometry_mismatch = check.geometry != n;
    check.system_type = found[4];
    return check;
}

result<> make_boot_catalog_entry(const run_context& ctx, const boot_entry_options& entry,
                                 const boot_image_facts& image, uint8_t* out) {
    const bool verbose = ctx.opts.verbose > 0;
    std::memset(out, 0, 32);

    // Size in 512-byte sectors: the -boot-load-size value, else the image
    // rounded up to whole 2048-byte sectors.  An EFI image (a FAT file
    // system the firmware reads as a partition) counts its own 512-byte
    // units, and a count too large for the field is left 0: UEFI firmware
    // then takes the image to reach the end of the medium.
    const bool efi_image = entry.platform_id == PLATFORM_EFI && entry.no_emulation && !entry.hard_disk;
    uint32_t n = entry.load_size;
    if (n == 0 && efi_image) n = static_cast<uint32_t>((uint64_t(image.size) + 511) / 512);
    if (n == 0 && !efi_image) n = 4 * ((uint64_t(image.size) + 2047) / 2048);
    if (verbose) message("Size of boot image is %d sectors -> ", static_cast<int>(n));

    uint8_t media;
    uint8_t system_type = 0;
    uint32_t sector_count = 1;
    if (entry.hard_disk) {
        media = MEDIA_HARD_DISK;
        if (verbose) message("Emulating a hard disk\n");
        result<uint8_t> type = inspect_hard_disk_image(entry, image.host_path, image.scanned, n);
        if (!type) return std::move(type).error();
        system_type = *type;
    } else if (entry.no_emulation) {
        media = MEDIA_NO_EMULATION;
        if (verbose) message("No emulation\n");
        // The field holds 16 bits; a larger image loads as much as it can
        // express rather than a truncated (possibly zero) count.
        sector_count = n > 0xFFFF ? (efi_image ? 0 : 0xFFFF) : n;
    } else if (n == 2400) {
        media = MEDIA_FLOPPY_1200;
        if (verbose) message("Emulating a 1200 kB floppy\n");
    } else if (n == 2880) {
        media = MEDIA_FLOPPY_1440;
        if (verbose) message("Emulating a 1440 kB floppy\n");
    } else if (n == 5760) {
        media = MEDIA_FLOPPY_2880;
        if (verbose) message("Emulating a 2880 kB floppy\n");
    } else {
        return plain_failure(1, "Error - boot image '%s' has not an allowable size.\n", image.host_path.c_str());
    }

    out[0] = entry.not_bootable ? NOT_BOOTABLE : BOOTABLE;
    out[1] = media;
    set_16_le(out + 2, entry.load_segment);
    out[4] = system_type;
    out[5] = 0;
    set_16_le(out + 6, sector_count);
    set_32_le(out + 8, image.extent);
    return {};
}

}  // namespace talvane
