// The on-disc forms of the UDF bridge (ECMA-167 with OSTA UDF 1.02): the
// descriptor tag with its CRC and checksum, OSTA compressed Unicode and
// d-strings, time stamps, entity identifiers, and the builders of the
// anchor, file entry and file identifier descriptors.  All numbers are
// little-endian; every builder writes into a zeroed buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvane {

struct charset_table;

constexpr uint32_t UDF_BLOCK = 2048;
// The largest extent one short allocation descriptor holds: the largest
// multiple of 2048 below 2^30.
constexpr uint32_t UDF_MAX_EXTENT = 0x3FFFF800;
// Short allocation descriptors that fit one file entry sector.
constexpr uint32_t UDF_MAX_SHORT_ADS = (UDF_BLOCK - 176) / 8;
// Bytes of an encoded file identifier (the length field is one byte).
constexpr std::size_t UDF_MAX_IDENTIFIER = 255;

// Tag identifiers.
enum : uint16_t {
    UDF_TAG_PRIMARY = 1,
    UDF_TAG_ANCHOR = 2,
    UDF_TAG_IMPLEMENTATION_USE = 4,
    UDF_TAG_PARTITION = 5,
    UDF_TAG_LOGICAL_VOLUME = 6,
    UDF_TAG_UNALLOCATED = 7,
    UDF_TAG_TERMINATING = 8,
    UDF_TAG_INTEGRITY = 9,
    UDF_TAG_FILE_SET = 256,
    UDF_TAG_FILE_IDENTIFIER = 257,
    UDF_TAG_FILE_ENTRY = 261,
};

// CRC-CCITT of ECMA-167 (polynomial 0x1021, initial value 0, no final
// inversion, most significant bit first).
uint16_t udf_crc(const uint8_t* data, std::size_t size);

// Seals the descriptor in buf[0 .. total_length): tag identifier, version
// 2, the CRC of bytes 16 .. total_length - 1 and its length, the tag
// location, then the checksum of the 16 tag bytes.
void fill_descriptor_tag(uint8_t* buf, uint16_t ident, uint32_t location, uint32_t total_length);

// OSTA compressed Unicode of at most max_chars characters of `text` (and
// at most 512, and at most capacity - 1), converted byte by byte with the
// Joliet conversion of `table`: compression id 8 and one byte per character
// when every character is below 256, else id 16 and big-endian UCS-2 (cut
// to capacity - 1 bytes, an even count).  Returns the encoded length.
std::size_t osta_compress(uint8_t* out, std::size_t capacity, const std::string& text, std::size_t max_chars,
                          const charset_table* table);
// The Joliet conversion of every byte through a table, made once for a run.
using udf_char_map = std::array<uint16_t, 256>;
udf_char_map make_udf_char_map(const charset_table* table);
std::size_t osta_compress(uint8_t* out, std::size_t capacity, const std::string& text, std::size_t max_chars,
                          const udf_char_map& chars);

// OSTA compressed Unicode of Joliet characters (UTF-16 units, from UTF-8
// host names): at most 512 of them and capacity - 1 bytes, 8 or 16 bits a
// unit as above; a surrogate pair is never cut in half.
std::size_t osta_compress_units(uint8_t* out, std::size_t capacity, std::u16string_view units);

// A d-string of `width` bytes: the compressed text, zero padding, the
// encoded length in the last byte.  An empty text gives an all-zero field.
// Text in UTF-8 (the UTF-8 table) is decoded as names are; `pairs`: its
// characters beyond U+FFFF may be surrogate pairs.
void encode_dstring(uint8_t* out, const std::string& text, std::size_t width, std::size_t max_chars,
                    const charset_table* table, bool pairs = true);

// 12-byte time stamp from a 7-byte ISO 9660 recording date (type 1, local
// time, the zone in minutes).
void encode_udf_time(uint8_t* out, const uint8_t* iso_date);

// 64-byte charspec field: CS0, "OSTA Compressed Unicode".
void put_charspec(uint8_t* out);
// 32-byte entity identifiers.
void put_implementation_regid(uint8_t* out);   // "*talvane"
void put_domain_regid(uint8_t* out);           // "*OSTA UDF Compliant", 1.02, write protected
// flags, identifier text (at most 23 bytes), suffix bytes (at most 8).
void put_regid(uint8_t* out, uint8_t flags, const char* identifier, const uint8_t* suffix, std::size_t suffix_len);

// Anchor volume descriptor pointer at `sector` (one zeroed 2048-byte buffer).
void make_udf_anchor(uint8_t* sector_buf, uint32_t sector, uint32_t main_seq, uint32_t reserve_seq);

// What a file entry describes.
struct udf_file_entry_fields {
    uint32_t tag_location = 0;     // partition block of the entry
    uint32_t data_location = 0;    // partition block of the data
    uint64_t length = 0;           // information length in bytes
    const uint8_t* iso_date = nullptr;   // 7-byte recording date, or null
    bool directory = false;
    uint16_t link_count = 1;
    uint32_t unique_id = 0;
    uint32_t uid = 0xFFFFFFFF;
    uint32_t gid = 0xFFFFFFFF;
};
// Builds the file entry into a zeroed 2048-byte buffer; returns its length
// (176 + 8 per allocation descriptor).  The length must need at most
// UDF_MAX_SHORT_ADS descriptors.
uint32_t make_udf_file_entry(uint8_t* sector_buf, const udf_file_entry_fields& f);

// Builds the file entries of many entries that share their owner, group,
// kind and link count with the same bytes as make_udf_file_entry, but
// faster: the fields they share are laid out once, and so is the part of
// the descriptor CRC that covers them.
class udf_file_entry_maker {
public:
    // `shared` gives the uid, gid, directory and link_count of every entry.
    explicit udf_file_entry_maker(const udf_file_entry_fields& shared);
    // make_udf_file_entry(sector_buf, f) for an f whose shared fields are
    // those given to the constructor.
    uint32_t make(uint8_t* sector_buf, const udf_file_entry_fields& f) const;

private:
    std::array<uint8_t, 176> fixed_{};   // an entry without its own fields
    uint16_t head_crc_ = 0;              // CRC of its bytes 16 .. 55
    uint16_t middle_crc_ = 0;            // CRC of its bytes 108 .. 159
    // A CRC carried on over 52 zero bytes: the share of its high byte and of
    // its low byte.
    std::array<std::array<uint16_t, 256>, 2> over_middle_{};
};

// Builds a file identifier descriptor into a zeroed buffer of at least
// 38 + id_len + 3 bytes; `id` holds the encoded name (id_len bytes, none
// for the parent entry).  Returns the padded length (id_len + 41) & ~3.
uint32_t make_udf_file_ident(uint8_t* buf, uint32_t tag_location, const uint8_t* id, std::size_t id_len,
                             bool directory, bool parent, uint32_t entry_location, uint32_t unique_id);

// Padded length of a file identifier descriptor with an identifier of n bytes.
constexpr uint32_t udf_ident_length(std::size_t n) { return static_cast<uint32_t>((n + 41) & ~std::size_t(3)); }

}  // namespace talvane
