// The on-disc layout constants: the field checker itself, the offsets that
// independent readers look at, and the two recognisers of System Use bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/iso9660_layout.h"

using namespace talvane;

namespace {

// The checker finds a gap, an overlap, a first field past 0 and a wrong total.
static_assert(layout_check::contiguous({{0, 2}, {2, 1}, {3, 1}}, 4));
// Byte 2 belongs to no field here, yet the last field still ends at 3 + 1 = 4, so the gap alone
// makes the check false.
static_assert(!layout_check::contiguous({{0, 2}, {3, 1}}, 4));
// The second field starts at 1, inside the first one's bytes 0 and 1, while 1 + 3 = 4 keeps the
// total right.
static_assert(!layout_check::contiguous({{0, 2}, {1, 3}}, 4));
static_assert(!layout_check::contiguous({{1, 3}}, 4));
// These fields join up but end at 3, one byte short of the total. The next line's fields end at 5,
// one byte past it.
static_assert(!layout_check::contiguous({{0, 2}, {2, 1}}, 4));
static_assert(!layout_check::contiguous({{0, 2}, {2, 3}}, 4));

// The expected value is a plain number and not another constant of the header, so a constant that
// moves is caught even when the header still agrees with itself.
struct known_offset {
    const char* field;
    int offset;
    int expected;
};

TEST(Iso9660Layout, OffsetsReadersLookAt) {
    const known_offset table[] = {
        {"descriptor type", iso_vd::TYPE, 0},
        {"standard identifier", iso_vd::STANDARD_ID, 1},
        {"descriptor version", iso_vd::VERSION, 6},
        {"system identifier", iso_vd::SYSTEM_ID, 8},
        {"volume identifier", iso_vd::VOLUME_ID, 40},
        {"volume space size", iso_vd::VOLUME_SPACE_SIZE, 80},
        {"escape sequences", iso_vd::ESCAPE_SEQUENCES, 88},
        {"volume set size", iso_vd::VOLUME_SET_SIZE, 120},
        {"volume sequence number", iso_vd::VOLUME_SEQUENCE_NUMBER, 124},
        {"logical block size", iso_vd::LOGICAL_BLOCK_SIZE, 128},
        {"path table size", iso_vd::PATH_TABLE_SIZE, 132},
        {"L path table", iso_vd::L_PATH_TABLE, 140},
        {"M path table", iso_vd::M_PATH_TABLE, 148},
        {"root record", iso_vd::ROOT_RECORD, 156},
        {"volume set identifier", iso_vd::VOLUME_SET_ID, 190},
        {"application identifier", iso_vd::APPLICATION_ID, 574},
        {"creation date", iso_vd::CREATION_DATE, 813},
        {"effective date", iso_vd::EFFECTIVE_DATE, 864},
        {"file structure version", iso_vd::FILE_STRUCTURE_VERSION, 881},
        {"application use", iso_vd::APPLICATION_USE, 883},
        {"CD-XA mark", iso_vd::XA_SIGNATURE, 1024},
        {"boot catalog sector", iso_vd::BOOT_CATALOG_SECTOR, 71},
        {"record extent", iso_dr::EXTENT, 2},
        {"record data length", iso_dr::DATA_LENGTH, 10},
        {"record date", iso_dr::DATE, 18},
        {"record flags", iso_dr::FLAGS, 25},
        {"record name length", iso_dr::NAME_LEN, 32},
        {"record name", iso_dr::NAME, 33},
        {"path table extent", iso_pt::EXTENT, 2},
        {"path table parent", iso_pt::PARENT, 6},
        {"path table name", iso_pt::NAME, 8},
        {"SUSP length", susp::LENGTH, 2},
        {"SUSP version", susp::VERSION, 3},
        {"CE block", susp_ce::BLOCK, 4},
        {"CE offset", susp_ce::OFFSET, 12},
        {"CE length", susp_ce::LENGTH, 20},
        {"PX links", rr_px::LINKS, 12},
        {"TF first time", rr_tf::TIMES, 5},
        {"NM name", rr_nm::NAME, 5},
        {"CL/PL location", rr_link::LOCATION, 4},
        {"XA signature", cd_xa::SIGNATURE, 6},
    };
    // A wrong row does not stop the loop, and the label tells which constant moved.
    for (const known_offset& k : table) EXPECT_EQ(k.offset, k.expected) << k.field;
    EXPECT_EQ(iso_vd::SIZE, 2048);
    // The fixed part ends where the name begins, so this must equal iso_dr::NAME; the same holds
    // for iso_pt::FIXED and iso_pt::NAME.
    EXPECT_EQ(iso_dr::FIXED, 33);
    EXPECT_EQ(iso_pt::FIXED, 8);
    EXPECT_EQ(susp::HEADER, 4);
    // The three fields start at 4, 12 and 20, eight bytes apart, so the entry ends at 20 + 8 = 28.
    EXPECT_EQ(susp_ce::SIZE, 28);
    EXPECT_EQ(cd_xa::SIZE, 14);
}

TEST(Iso9660Layout, SystemUseRecognisers) {
    uint8_t xa[cd_xa::SIZE] = {0, 0, 0, 0, 0x0d, 0x55, 'X', 'A', 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(is_cd_xa_record(xa));
    xa[cd_xa::RESERVED] = 1;   // a reserved byte that is not zero: no record of this program's kind
    EXPECT_FALSE(is_cd_xa_record(xa));
    // The reserved byte goes back to zero first, so that only the changed signature letter can
    // cause the next refusal.
    xa[cd_xa::RESERVED] = 0;
    xa[cd_xa::SIGNATURE + 1] = 'B';
    EXPECT_FALSE(is_cd_xa_record(xa));

    const uint8_t ce[susp::HEADER] = {'C', 'E', susp_ce::SIZE, 1};
    EXPECT_TRUE(susp_signature_is(ce, 'C', 'E'));
    // Both letters count, and so does their order: the next line shares the C with this entry and
    // differs in the second letter alone.
    EXPECT_FALSE(susp_signature_is(ce, 'E', 'C'));
    EXPECT_FALSE(susp_signature_is(ce, 'C', 'L'));
    // Signature bytes past 0x7f compare as bytes.
    const uint8_t high[susp::HEADER] = {0xC3, 0xA9, 4, 1};
    // Where char is signed, 0xC3 is -61 as a char but 195 as a uint8_t, so a comparison without a
    // cast to bytes would fail here.
    EXPECT_TRUE(susp_signature_is(high, static_cast<char>(0xC3), static_cast<char>(0xA9)));
}

}  // namespace
