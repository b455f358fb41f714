// Byte layouts of the on-disc structures that the writers build and the
// old-session reader parses: the volume descriptor (and the boot record and
// volume recognition descriptors that share its header), the directory
// record, the path table record, the System Use entry header and the System
// Use entries this program writes or reads (CE, SP, ER, the CD-XA record,
// and the Rock Ridge PX, PN, TF, NM, SL, CL/PL, RR, ZF and AA).
//
// Each structure is a namespace of byte offsets; a field wider than one byte
// has its width beside it (NAME_LEN).  Both-byte-order numbers are the
// little-endian copy followed by the big-endian one (core/encoding.h reads and
// writes them).  The static_asserts below check that the fields of each
// structure follow one another without gap or overlap and add up to its
// size, so a mistyped offset fails to compile.  The constants are ints, as
// the literals they name were, so an expression keeps its type and value
// when a number in it gives way to its name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace talvane {

namespace layout_check {
// True when each (offset, width) field starts where the one before it ends,
// the first at 0, and the last ends at `size`.
constexpr bool contiguous(std::initializer_list<std::pair<int, int>> fields, int size) {
    int end = 0;
    for (const auto& [at, width] : fields) {
        if (at != end) return false;
        end = at + width;
    }
    return end == size;
}
}  // namespace layout_check

// A volume descriptor: one 2048-byte sector of the descriptor set.  The
// primary and the supplementary (Joliet) descriptor have the same layout.
namespace iso_vd {
constexpr int SIZE = 2048;
// The header every descriptor starts with.
constexpr int TYPE = 0;
constexpr int STANDARD_ID = 1, STANDARD_ID_LEN = 5;   // "CD001"
constexpr int VERSION = 6;
// Primary and supplementary descriptors.
constexpr int FLAGS = 7;   // unused in a primary descriptor
constexpr int SYSTEM_ID = 8, SYSTEM_ID_LEN = 32;
constexpr int VOLUME_ID = 40, VOLUME_ID_LEN = 32;
constexpr int UNUSED_72 = 72, UNUSED_72_LEN = 8;
constexpr int VOLUME_SPACE_SIZE = 80, VOLUME_SPACE_SIZE_LEN = 8;   // both-byte-order 32
constexpr int ESCAPE_SEQUENCES = 88, ESCAPE_SEQUENCES_LEN = 32;   // unused in a primary descriptor
constexpr int VOLUME_SET_SIZE = 120, VOLUME_SET_SIZE_LEN = 4;             // both-byte-order 16
constexpr int VOLUME_SEQUENCE_NUMBER = 124, VOLUME_SEQUENCE_NUMBER_LEN = 4;   // both-byte-order 16
constexpr int LOGICAL_BLOCK_SIZE = 128, LOGICAL_BLOCK_SIZE_LEN = 4;       // both-byte-order 16
constexpr int PATH_TABLE_SIZE = 132, PATH_TABLE_SIZE_LEN = 8;             // both-byte-order 32
constexpr int L_PATH_TABLE = 140, L_PATH_TABLE_LEN = 4;                   // little-endian 32
constexpr int OPTIONAL_L_PATH_TABLE = 144, OPTIONAL_L_PATH_TABLE_LEN = 4;   // little-endian 32
constexpr int M_PATH_TABLE = 148, M_PATH_TABLE_LEN = 4;                   // big-endian 32
constexpr int OPTIONAL_M_PATH_TABLE = 152, OPTIONAL_M_PATH_TABLE_LEN = 4;   // big-endian 32
constexpr int ROOT_RECORD = 156, ROOT_RECORD_LEN = 34;   // the root's directory record
constexpr int VOLUME_SET_ID = 190, VOLUME_SET_ID_LEN = 128;
constexpr int PUBLISHER_ID = 318, PUBLISHER_ID_LEN = 128;
constexpr int PREPARER_ID = 446, PREPARER_ID_LEN = 128;
constexpr int APPLICATION_ID = 574, APPLICATION_ID_LEN = 128;
constexpr int COPYRIGHT_FILE = 702, COPYRIGHT_FILE_LEN = 37;
constexpr int ABSTRACT_FILE = 739, ABSTRACT_FILE_LEN = 37;
constexpr int BIBLIOGRAPHIC_FILE = 776, BIBLIOGRAPHIC_FILE_LEN = 37;
constexpr int DATE_LEN = 17;   // the descriptor date form
constexpr int CREATION_DATE = 813;
constexpr int MODIFICATION_DATE = 830;
constexpr int EXPIRATION_DATE = 847;
constexpr int EFFECTIVE_DATE = 864;
constexpr int FILE_STRUCTURE_VERSION = 881;
constexpr int UNUSED_882 = 882;
constexpr int APPLICATION_USE = 883, APPLICATION_USE_LEN = 512;
constexpr int RESERVED = 1395, RESERVED_LEN = 653;
// The CD-XA mark inside the application use bytes.
constexpr int XA_SIGNATURE = 1024, XA_SIGNATURE_LEN = 8;   // "CD-XA001"
constexpr int XA_RESERVED = 1032, XA_RESERVED_LEN = 18;
// The boot record's own fields after the header.
constexpr int BOOT_SYSTEM_ID = 7, BOOT_SYSTEM_ID_LEN = 32;
constexpr int BOOT_ID = 39, BOOT_ID_LEN = 32;
constexpr int BOOT_CATALOG_SECTOR = 71, BOOT_CATALOG_SECTOR_LEN = 4;   // little-endian 32

// Descriptor types.
constexpr uint8_t TYPE_BOOT_RECORD = 0;
constexpr uint8_t TYPE_PRIMARY = 1;
constexpr uint8_t TYPE_SUPPLEMENTARY = 2;
constexpr uint8_t TYPE_TERMINATOR = 255;

static_assert(layout_check::contiguous(
    {{TYPE, 1}, {STANDARD_ID, STANDARD_ID_LEN}, {VERSION, 1}, {FLAGS, 1}, {SYSTEM_ID, SYSTEM_ID_LEN},
     {VOLUME_ID, VOLUME_ID_LEN}, {UNUSED_72, UNUSED_72_LEN}, {VOLUME_SPACE_SIZE, VOLUME_SPACE_SIZE_LEN},
     {ESCAPE_SEQUENCES, ESCAPE_SEQUENCES_LEN}, {VOLUME_SET_SIZE, VOLUME_SET_SIZE_LEN},
     {VOLUME_SEQUENCE_NUMBER, VOLUME_SEQUENCE_NUMBER_LEN}, {LOGICAL_BLOCK_SIZE, LOGICAL_BLOCK_SIZE_LEN},
     {PATH_TABLE_SIZE, PATH_TABLE_SIZE_LEN}, {L_PATH_TABLE, L_PATH_TABLE_LEN},
     {OPTIONAL_L_PATH_TABLE, OPTIONAL_L_PATH_TABLE_LEN}, {M_PATH_TABLE, M_PATH_TABLE_LEN},
     {OPTIONAL_M_PATH_TABLE, OPTIONAL_M_PATH_TABLE_LEN}, {ROOT_RECORD, ROOT_RECORD_LEN},
     {VOLUME_SET_ID, VOLUME_SET_ID_LEN}, {PUBLISHER_ID, PUBLISHER_ID_LEN}, {PREPARER_ID, PREPARER_ID_LEN},
     {APPLICATION_ID, APPLICATION_ID_LEN}, {COPYRIGHT_FILE, COPYRIGHT_FILE_LEN}, {ABSTRACT_FILE, ABSTRACT_FILE_LEN},
     {BIBLIOGRAPHIC_FILE, BIBLIOGRAPHIC_FILE_LEN}, {CREATION_DATE, DATE_LEN}, {MODIFICATION_DATE, DATE_LEN},
     {EXPIRATION_DATE, DATE_LEN}, {EFFECTIVE_DATE, DATE_LEN}, {FILE_STRUCTURE_VERSION, 1}, {UNUSED_882, 1},
     {APPLICATION_USE, APPLICATION_USE_LEN}, {RESERVED, RESERVED_LEN}},
    SIZE));
static_assert(layout_check::contiguous({{TYPE, 1}, {STANDARD_ID, STANDARD_ID_LEN}, {VERSION, 1},
                                        {BOOT_SYSTEM_ID, BOOT_SYSTEM_ID_LEN}, {BOOT_ID, BOOT_ID_LEN},
                                        {BOOT_CATALOG_SECTOR, BOOT_CATALOG_SECTOR_LEN}},
                                       BOOT_CATALOG_SECTOR + BOOT_CATALOG_SECTOR_LEN));
static_assert(XA_SIGNATURE >= APPLICATION_USE && XA_RESERVED == XA_SIGNATURE + XA_SIGNATURE_LEN &&
              XA_RESERVED + XA_RESERVED_LEN <= APPLICATION_USE + APPLICATION_USE_LEN);
}  // namespace iso_vd

// A directory record: FIXED bytes, the identifier (NAME_LEN bytes at NAME),
// a pad byte after an identifier of even length, then the System Use bytes.
namespace iso_dr {
constexpr int LENGTH = 0;
constexpr int EXT_ATTR_LENGTH = 1;
constexpr int EXTENT = 2, EXTENT_LEN = 8;       // both-byte-order 32
constexpr int DATA_LENGTH = 10, DATA_LENGTH_LEN = 8;   // both-byte-order 32
constexpr int DATE = 18, DATE_LEN = 7;          // the record date form
constexpr int FLAGS = 25;
constexpr int FILE_UNIT_SIZE = 26;
constexpr int INTERLEAVE_GAP = 27;
constexpr int VOLUME_SEQUENCE_NUMBER = 28, VOLUME_SEQUENCE_NUMBER_LEN = 4;   // both-byte-order 16
constexpr int NAME_LEN = 32;
constexpr int NAME = 33;
constexpr int FIXED = 33;
// The record of "." or ".." (the root's record in a descriptor among
// them): the fixed bytes and a one-byte identifier, 0 or 1.
constexpr int DOT_RECORD = 34;

static_assert(layout_check::contiguous({{LENGTH, 1}, {EXT_ATTR_LENGTH, 1}, {EXTENT, EXTENT_LEN},
                                        {DATA_LENGTH, DATA_LENGTH_LEN}, {DATE, DATE_LEN}, {FLAGS, 1},
                                        {FILE_UNIT_SIZE, 1}, {INTERLEAVE_GAP, 1},
                                        {VOLUME_SEQUENCE_NUMBER, VOLUME_SEQUENCE_NUMBER_LEN}, {NAME_LEN, 1}},
                                       FIXED));
static_assert(NAME == FIXED && DOT_RECORD == FIXED + 1 && DOT_RECORD == iso_vd::ROOT_RECORD_LEN);
}  // namespace iso_dr

// A path table record: FIXED bytes, the identifier, a pad byte after an
// identifier of odd length.  The L table holds its numbers little-endian,
// the M table big-endian.
namespace iso_pt {
constexpr int NAME_LEN = 0;
constexpr int EXT_ATTR_LENGTH = 1;
constexpr int EXTENT = 2, EXTENT_LEN = 4;
constexpr int PARENT = 6, PARENT_LEN = 2;
constexpr int NAME = 8;
constexpr int FIXED = 8;

static_assert(layout_check::contiguous({{NAME_LEN, 1}, {EXT_ATTR_LENGTH, 1}, {EXTENT, EXTENT_LEN},
                                        {PARENT, PARENT_LEN}},
                                       FIXED));
}  // namespace iso_pt

// The header of every System Use entry: a two-byte signature, the entry's
// length (header included) and its version.
namespace susp {
constexpr int SIGNATURE = 0, SIGNATURE_LEN = 2;
constexpr int LENGTH = 2;
constexpr int VERSION = 3;
constexpr int HEADER = 4;

static_assert(layout_check::contiguous({{SIGNATURE, SIGNATURE_LEN}, {LENGTH, 1}, {VERSION, 1}}, HEADER));
}  // namespace susp

// Whether the entry at `p` (at least two bytes) has the signature `s0 s1`.
inline bool susp_signature_is(const uint8_t* p, char s0, char s1) {
    return p[susp::SIGNATURE] == static_cast<uint8_t>(s0) && p[susp::SIGNATURE + 1] == static_cast<uint8_t>(s1);
}

// CE: where the continuation area of the entry's System Use bytes lies.
namespace susp_ce {
constexpr int BLOCK = 4, BLOCK_LEN = 8;     // both-byte-order 32
constexpr int OFFSET = 12, OFFSET_LEN = 8;  // both-byte-order 32
constexpr int LENGTH = 20, LENGTH_LEN = 8;  // both-byte-order 32
constexpr int SIZE = 28;

static_assert(layout_check::contiguous({{0, susp::HEADER}, {BLOCK, BLOCK_LEN}, {OFFSET, OFFSET_LEN},
                                        {LENGTH, LENGTH_LEN}},
                                       SIZE));
}  // namespace susp_ce

// The CD-XA record that may open a record's System Use bytes (it has no
// System Use header of its own).
namespace cd_xa {
constexpr int GROUP_ID = 0, GROUP_ID_LEN = 2;       // big-endian 16
constexpr int USER_ID = 2, USER_ID_LEN = 2;         // big-endian 16
constexpr int ATTRIBUTES = 4, ATTRIBUTES_LEN = 2;   // big-endian 16
constexpr int SIGNATURE = 6, SIGNATURE_LEN = 2;     // "XA"
constexpr int FILE_NUMBER = 8;
constexpr int RESERVED = 9, RESERVED_LEN = 5;
constexpr int SIZE = 14;

static_assert(layout_check::contiguous({{GROUP_ID, GROUP_ID_LEN}, {USER_ID, USER_ID_LEN},
                                        {ATTRIBUTES, ATTRIBUTES_LEN}, {SIGNATURE, SIGNATURE_LEN},
                                        {FILE_NUMBER, 1}, {RESERVED, RESERVED_LEN}},
                                       SIZE));
}  // namespace cd_xa

// Whether the bytes at `p` (at least cd_xa::SIZE of them) are a CD-XA record
// as this program writes and recognises it: the "XA" signature and a zero
// first reserved byte.
inline bool is_cd_xa_record(const uint8_t* p) {
    return p[cd_xa::SIGNATURE] == 'X' && p[cd_xa::SIGNATURE + 1] == 'A' && p[cd_xa::RESERVED] == 0;
}

// Rock Ridge entries (after the System Use header).
namespace rr_px {   // POSIX attributes
constexpr int MODE = 4, MODE_LEN = 8;     // each both-byte-order 32
constexpr int LINKS = 12, LINKS_LEN = 8;
constexpr int UID = 20, UID_LEN = 8;
constexpr int GID = 28, GID_LEN = 8;
constexpr int SIZE = 36;   // with the serial number the writer leaves out: 44
static_assert(layout_check::contiguous({{0, susp::HEADER}, {MODE, MODE_LEN}, {LINKS, LINKS_LEN}, {UID, UID_LEN},
                                        {GID, GID_LEN}},
                                       SIZE));
}  // namespace rr_px

namespace rr_pn {   // device numbers
constexpr int HIGH = 4, HIGH_LEN = 8;   // both-byte-order 32
constexpr int LOW = 12, LOW_LEN = 8;    // both-byte-order 32
constexpr int SIZE = 20;
static_assert(layout_check::contiguous({{0, susp::HEADER}, {HIGH, HIGH_LEN}, {LOW, LOW_LEN}}, SIZE));
}  // namespace rr_pn

namespace rr_tf {   // time stamps: the flags, then one record date per flag bit set
constexpr int FLAGS = 4;
constexpr int TIMES = 5;
constexpr int TIME_LEN = 7;
// With the three times this program records: modification, access and
// attribute change.
constexpr int SIZE_THREE_TIMES = TIMES + 3 * TIME_LEN;
static_assert(TIMES == FLAGS + 1 && FLAGS == susp::HEADER && SIZE_THREE_TIMES == 26);
}  // namespace rr_tf

namespace rr_nm {   // alternate name
constexpr int FLAGS = 4;
constexpr int NAME = 5;
static_assert(NAME == FLAGS + 1 && FLAGS == susp::HEADER);
}  // namespace rr_nm

namespace rr_sl {   // symbolic link: the flags, then component records
constexpr int FLAGS = 4;
constexpr int COMPONENTS = 5;
// A component record: its flags, its length, its bytes.
constexpr int COMPONENT_FLAGS = 0;
constexpr int COMPONENT_LENGTH = 1;
constexpr int COMPONENT_TEXT = 2;
static_assert(COMPONENTS == FLAGS + 1 && FLAGS == susp::HEADER);
}  // namespace rr_sl

namespace rr_link {   // CL and PL: the directory's location
constexpr int LOCATION = 4, LOCATION_LEN = 8;   // both-byte-order 32
constexpr int SIZE = 12;
static_assert(layout_check::contiguous({{0, susp::HEADER}, {LOCATION, LOCATION_LEN}}, SIZE));
}  // namespace rr_link

namespace rr_rr {   // the flags of the Rock Ridge entries recorded
constexpr int FLAGS = 4;
constexpr int SIZE = 5;
static_assert(FLAGS == susp::HEADER && SIZE == FLAGS + 1);
}  // namespace rr_rr

namespace rr_zf {   // zisofs compression
constexpr int ALGORITHM = 4, ALGORITHM_LEN = 2;   // "pz"
constexpr int HEADER_SIZE = 6;                    // in 4-byte units
constexpr int BLOCK_SIZE_LOG2 = 7;
constexpr int UNCOMPRESSED_SIZE = 8, UNCOMPRESSED_SIZE_LEN = 8;   // both-byte-order 32
constexpr int SIZE = 16;
static_assert(layout_check::contiguous({{0, susp::HEADER}, {ALGORITHM, ALGORITHM_LEN}, {HEADER_SIZE, 1},
                                        {BLOCK_SIZE_LOG2, 1}, {UNCOMPRESSED_SIZE, UNCOMPRESSED_SIZE_LEN}},
                                       SIZE));
}  // namespace rr_zf

namespace rr_aa {   // Apple finder information
constexpr int TYPE = 4, TYPE_LEN = 4;
constexpr int CREATOR = 8, CREATOR_LEN = 4;
constexpr int FINDER_FLAGS = 12, FINDER_FLAGS_LEN = 2;   // big-endian 16
constexpr int SIZE = 14;
static_assert(layout_check::contiguous({{0, susp::HEADER}, {TYPE, TYPE_LEN}, {CREATOR, CREATOR_LEN},
                                        {FINDER_FLAGS, FINDER_FLAGS_LEN}},
                                       SIZE));
}  // namespace rr_aa

namespace susp_sp {   // the System Use sharing mark of the root's "."
constexpr int CHECK = 4, CHECK_LEN = 2;   // 0xBE 0xEF
constexpr int SKIP = 6;
constexpr int SIZE = 7;
static_assert(layout_check::contiguous({{0, susp::HEADER}, {CHECK, CHECK_LEN}, {SKIP, 1}}, SIZE));
}  // namespace susp_sp

namespace susp_er {   // extension reference: the lengths, the version, then the three texts
constexpr int ID_LEN = 4;
constexpr int DESCRIPTOR_LEN = 5;
constexpr int SOURCE_LEN = 6;
constexpr int EXTENSION_VERSION = 7;
constexpr int TEXTS = 8;
static_assert(layout_check::contiguous({{0, susp::HEADER}, {ID_LEN, 1}, {DESCRIPTOR_LEN, 1}, {SOURCE_LEN, 1},
                                        {EXTENSION_VERSION, 1}},
                                       TEXTS));
}  // namespace susp_er

}  // namespace talvane
