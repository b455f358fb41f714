// HFS boot files (-boot-hfs-file): any bytes as the whole file, through the
// checks of its head and boot blocks and, when they pass, into the Apple
// partition map it brings its driver to; nothing may be read past the
// file's bytes or written past the map area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/encoding.h"
#include "hfs/apple_label.h"

using namespace talvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Exact-size copies of the parts a run reads, so that the sanitizer sees
    // any read past them.
    const std::size_t head_size = size < HFS_BOOT_HEAD ? size : HFS_BOOT_HEAD;
    const std::vector<uint8_t> head(data, data + head_size);
    const std::size_t boot_size = size < HFS_BOOT_BLOCKS ? size : HFS_BOOT_BLOCKS;
    const std::vector<uint8_t> boot(data + size - boot_size, data + size);
    const hfs_boot_file_fault fault =
        check_hfs_boot_file(head.data(), head.size(), boot.data(), boot.size(), static_cast<uint64_t>(size));
    if (fault != hfs_boot_file_fault::none) return 0;

    std::vector<uint8_t> label(HFS_LABEL_BYTES, 0);
    apple_label_values v;
    v.boot_head = head.data();
    v.device_sectors = get_32_be(data + 4);
    v.driver_sector = get_32_be(data + 8);
    v.hfs_blocks = get_32_be(data + 12);
    v.volume_name.assign(reinterpret_cast<const char*>(data + 600), 40);
    write_apple_label(label.data(), v);
    return 0;
}
