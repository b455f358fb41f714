// The bytes of the Alpha, HPPA, SGI and DEC boot blocks.
#include <cstring>

#include "boot/boot_blocks.h"
#include "core/encoding.h"

namespace talvane {

namespace {

// Fills a caller's buffer with the boot blocks, field by field at fixed offsets. The Alpha and
// HPPA writers leave the bytes between their fields alone, and their checksum must be set after
// them. The SGI and DEC builders zero 2048 bytes first, so anything put there earlier is lost.
constexpr char ALPHA_TEXT[] = "Linux/Alpha aboot for ISO filesystem.";
constexpr uint8_t PALO_MAGIC[8] = {0x80, 0x00, 'P', 'A', 'L', 'O', 0x00, 0x04};
constexpr std::size_t HPPA_COMMAND_LINE_OFFSET = 24;
constexpr std::size_t HPPA_COMMAND_LINE_FIELD = 127;   // up to byte 150
// Where each HPPA file's offset goes; its size follows 4 bytes later.
constexpr std::size_t HPPA_FIELD[HPPA_FILE_COUNT] = {8, 16, 232, 240};

constexpr uint32_t SGI_MAGIC = 0x0BE5A941;
constexpr std::size_t SGI_DIRECTORY = 72;
constexpr std::size_t SGI_PARTITIONS = 312;
constexpr std::size_t SGI_NAME_BYTES = 8;
constexpr uint32_t SGI_TYPE_VOLUME_HEADER = 0;
constexpr uint32_t SGI_TYPE_WHOLE_VOLUME = 6;

constexpr uint32_t DEC_MAGIC = 0x0002757A;
constexpr uint32_t DEC_ONE_AREA = 1;

}  // namespace

// Every comma becomes a space, "a,b" giving "a b", so a literal comma cannot be passed.
std::string hppa_command_line(const std::string& option_text) {
    std::string text = option_text;
    for (char& c : text)
        if (c == ',') c = ' ';
    return text;
}

void fill_alpha_fields(uint8_t* s, const boot_file_place& file) {
    std::memcpy(s, ALPHA_TEXT, sizeof ALPHA_TEXT);
    put_le(s + 480, file.size / 512, 64);
    // Four 512-byte blocks make a sector, so extent 100 becomes 400; widening first keeps the
    // product from wrapping.
    put_le(s + 488, uint64_t(file.extent) * 4, 64);
}

void fill_hppa_header(uint8_t* s, const std::array<boot_file_place, HPPA_FILE_COUNT>& files,
                      const std::string& command_line) {
    std::memcpy(s, PALO_MAGIC, sizeof PALO_MAGIC);
    for (int f = 0; f < HPPA_FILE_COUNT; ++f) {
        set_32_be(s + HPPA_FIELD[f], files[f].extent * 2048u);
        set_32_be(s + HPPA_FIELD[f] + 4, files[f].size);
    }
    uint8_t* field = s + HPPA_COMMAND_LINE_OFFSET;
    std::memset(field, 0, HPPA_COMMAND_LINE_FIELD);
    std::memcpy(field, command_line.data(),
                command_line.size() < HPPA_COMMAND_LINE_MAX ? command_line.size() : HPPA_COMMAND_LINE_MAX);
}

// Adds the 63 little-endian words of bytes 0 to 503, modulo 2^64, and stores the sum in the word
// after them. A later change to those bytes makes it stale.
void set_alpha_hppa_checksum(uint8_t* s) {
    uint64_t sum = 0;
    for (int i = 0; i < 63; ++i) sum += take_le(s + 8 * i, 64);
    put_le(s + 504, sum, 64);
}

void build_sgi_volume_header(uint8_t* s, uint64_t image_sectors, const std::vector<sgi_directory_file>& files) {
    std::memset(s, 0, 2048);
    const uint64_t bytes = image_sectors * 2048;
    // A cylinder is one track of 32 sectors of 512 bytes, 16384 in all: 1000 image sectors give
    // 125 cylinders and 4000 blocks.
    const uint64_t cylinders = (bytes + 511) / 16384;
    const uint64_t blocks = (bytes + 511) / 512;
    set_32_be(s, SGI_MAGIC);
    set_16_be(s + 28, static_cast<uint32_t>(cylinders > 0xFFFF ? 0xFFFF : cylinders));
    set_16_be(s + 32, 1);      // tracks per cylinder
    set_16_be(s + 38, 32);     // sectors per track
    set_16_be(s + 40, 512);    // bytes per sector
    set_32_be(s + 44, 0x34);   // device flags
    // Entries take 16 bytes and the partition table starts at 312, so at most 15 fit; files past
    // the limit are left out.
    for (std::size_t i = 0; i < files.size() && i < MAX_MIPS_BOOT_FILES; ++i) {
        uint8_t* d = s + SGI_DIRECTORY + 16 * i;
        const std::string& name = files[i].name;
        std::memcpy(d, name.data(), name.size() < SGI_NAME_BYTES ? name.size() : SGI_NAME_BYTES);
        set_32_be(d + 8, files[i].first_block);
        set_32_be(d + 12, files[i].bytes);
    }
    const uint32_t volume_blocks = static_cast<uint32_t>(blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : blocks);
    // Partition entries take 12 bytes: slot 8 lies at byte 408, slot 10 at 432.
    uint8_t* header = s + SGI_PARTITIONS + 12 * 8;
    set_32_be(header, volume_blocks);
    set_32_be(header + 4, 0);
    set_32_be(header + 8, SGI_TYPE_VOLUME_HEADER);
    uint8_t* whole = s + SGI_PARTITIONS + 12 * 10;
    set_32_be(whole, volume_blocks);
    set_32_be(whole + 4, 0);
    set_32_be(whole + 8, SGI_TYPE_WHOLE_VOLUME);

    uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += get_32_be(s + 4 * i);
    // This word was still zero while summed, so the negated sum brings the total of all 512 words
    // to zero modulo 2^32.
    set_32_be(s + 504, 0u - sum);
}

void build_dec_boot_block(uint8_t* s, const mipsel_loader& loader, uint32_t loader_extent) {
    std::memset(s, 0, 2048);
    set_32_le(s + 8, DEC_MAGIC);
    set_32_le(s + 12, DEC_ONE_AREA);
    set_32_le(s + 16, loader.load_address);
    set_32_le(s + 20, loader.exec_address);
    set_32_le(s + 24, loader.count_blocks);
    // A loader at extent 50 whose offset is 8 blocks gives 208.
    set_32_le(s + 28, loader.offset_blocks + loader_extent * 4u);
}

}  // namespace talvane
