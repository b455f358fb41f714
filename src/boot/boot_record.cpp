// The boot record volume descriptor and the catalog's validation entry.
#include <algorithm>
#include <cstring>

#include "boot/eltorito.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"

namespace talvane {

namespace {
constexpr char BOOT_SYSTEM_ID[] = "EL TORITO SPECIFICATION";
}

void fill_boot_record_descriptor(uint8_t* sector, uint32_t catalog_sector) {
    std::memset(sector, 0, iso_vd::SIZE);
    sector[iso_vd::TYPE] = iso_vd::TYPE_BOOT_RECORD;
    std::memcpy(sector + iso_vd::STANDARD_ID, "CD001", iso_vd::STANDARD_ID_LEN);
    sector[iso_vd::VERSION] = 1;
    std::memcpy(sector + iso_vd::BOOT_SYSTEM_ID, BOOT_SYSTEM_ID, sizeof BOOT_SYSTEM_ID - 1);   // zero padded to 32
    set_32_le(sector + iso_vd::BOOT_CATALOG_SECTOR, catalog_sector);
}

void fill_validation_entry(uint8_t* entry, const std::string& id_text, uint8_t platform) {
    std::memset(entry, 0, 32);
    entry[0] = 1;   // header id
    entry[1] = platform;   // that of the default entry
    std::memcpy(entry + 4, id_text.data(), std::min<std::size_t>(id_text.size(), 23));
    entry[30] = 0x55;
    entry[31] = 0xAA;
    // The sixteen little-endian words of the entry sum to zero.
    uint32_t sum = 0;
    for (int i = 0; i < 32; i += 2) sum += get_16_le(entry + i);
    set_16_le(entry + 28, (0x10000 - (sum & 0xffff)) & 0xffff);
}

}  // namespace talvane
