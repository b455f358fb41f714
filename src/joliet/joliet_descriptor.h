// The Joliet supplementary volume descriptor and its root directory record,
// and the three Joliet output fragments ("Joliet Volume Descriptor",
// "Joliet path table", "Joliet directory tree").
#pragma once

#include <cstdint>
#include <memory>

#include "core/image_tree.h"
#include "core/fragment.h"

namespace talvane {

struct charset_table;

// Everything the supplementary descriptor takes besides the primary one.
struct joliet_descriptor_fields {
    const uint8_t* primary = nullptr;       // the primary descriptor sector as written
    const uint8_t* root_record = nullptr;   // the 34-byte Joliet root record
    uint32_t path_table_bytes = 0;
    uint32_t path_table_l_sector = 0;
    uint32_t path_table_m_sector = 0;
    int ucs_level = 3;                      // 1, 2 or 3
    const charset_table* table = nullptr;   // the input character set
};

// One 2048-byte sector: the primary descriptor with type 2, the UCS escape
// sequence, the Joliet path tables and root record, and its identifier texts
// in UCS-2.
void build_joliet_descriptor(uint8_t* out, const joliet_descriptor_fields& fields);

// The Joliet root directory record: the root's Joliet extent and size, the
// date of the primary root record, directory flag, the volume sequence
// number and the identifier 0x00.
void build_joliet_root_record(uint8_t* out, const dir_node& root, const uint8_t* primary_root_record,
                              int volume_sequence_number);

std::unique_ptr<output_fragment> make_joliet_descriptor_fragment();
std::unique_ptr<output_fragment> make_joliet_path_table_fragment();
std::unique_ptr<output_fragment> make_joliet_directory_fragment();

}  // namespace talvane
