// The ISO 9660 volume descriptor set: the primary volume descriptor with its
// embedded root directory record, the enhanced descriptor of ISO 9660:1999
// (-iso-level 4), the set terminator, and the version block that follows the
// set (written only when ISODEBUG is set; zeros otherwise).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/fragment.h"

namespace talvane {

struct run_context;

std::unique_ptr<output_fragment> make_primary_descriptor_fragment();
std::unique_ptr<output_fragment> make_enhanced_descriptor_fragment();
std::unique_ptr<output_fragment> make_terminator_fragment();
std::unique_ptr<output_fragment> make_version_block_fragment();

// The 34-byte root directory record (into the writer state's root_record), from the
// root directory after layout.  Every descriptor copies it.
void build_root_record(run_context& ctx);
// A 34-byte root directory record: extent, size rounded up to 2048, the
// 7-byte recording date (zeros when date is null), directory flag, volume
// sequence number, identifier 0x00.
void put_root_directory_record(uint8_t* out, uint32_t extent, uint32_t size, const uint8_t* date,
                               int volume_sequence_number);
// The path table fields of a volume descriptor (offsets 132 to 155): table
// size in bytes, L table sector, optional L 0, M table sector, optional M 0.
void set_descriptor_path_tables(uint8_t* descriptor, uint32_t bytes, uint32_t l_sector, uint32_t m_sector);
// Fills a zeroed 2048-byte buffer with the primary descriptor's fields, the
// dates made from the run clock.
void build_primary_descriptor(run_context& ctx, uint8_t* sector);
// Copies text left-justified into a field of `width` bytes padded with spaces.
void set_text_field(uint8_t* field, std::size_t width, const std::string& text);

// The version block buffer (2049 bytes, of which 2048 are written).
std::vector<uint8_t> build_version_block(const run_context& ctx, const std::vector<std::string>& arguments);
// "/usr/src/tree" -> ".../tree", "/usr/src/tree/" -> ".../tree/"; no "/" -> unchanged.
std::string shorten_path(const std::string& path);

// The default application identifier.
extern const char* const DEFAULT_APPLICATION_ID;

}  // namespace talvane
