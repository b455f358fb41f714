// The master boot record check of hard-disk boot images: any bytes, any
// length; the first byte also picks -no-boot and the expected size.
#include <cstddef>
#include <cstdint>

#include "boot/eltorito.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const bool not_bootable = size > 0 && (data[0] & 1);
    const uint32_t n = size > 1 ? uint32_t(data[1]) * 64 : 0;
    const talvane::mbr_check check = talvane::check_hard_disk_mbr(data, size, not_bootable, n);
    if (check.result == talvane::mbr_check::one_partition && check.system_type == 0) __builtin_trap();
    return 0;
}
