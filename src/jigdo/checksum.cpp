/*
 * Computes MD5 and SHA-1 digests over data that arrives in pieces, and a separate 64-bit sum
 * driven by a lookup table. A checksum_set goes through a fixed order: creation starts the states
 * its mask selects, bytes are added, finishing writes the digest buffers, and only then do results
 * hold real digests. File reading is layered: md5_of_file opens through read_file_pieces, which
 * passes its descriptor to read_descriptor_pieces, and each block comes back through a callback
 * that feeds the running MD5. Read failures travel up as result codes, and md5_of_file turns them
 * into message text.
 */
#include "jigdo/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "core/messages.h"
#include "core/encoding.h"

namespace talvane {

// Rows must stay in the order of checksum_index, because the enum value is used directly as the
// row number. The length column also bounds the copy in checksum_set_result, so it has to match
// the digest buffers.
const checksum_algorithm checksum_algorithms[CHECK_ALGORITHMS] = {
    {"MD5", "md5sum", MD5_LENGTH},
    {"SHA1", "sha1sum", SHA1_LENGTH},
};

// The mask is tested bit by bit: 2 starts SHA-1 alone, 3 starts both, and 0 gives a valid set that
// computes nothing. A null owner is stored as an empty string.
std::unique_ptr<checksum_set> checksum_set_new(int mask, const char* owner) {
    std::unique_ptr<checksum_set> set(new (std::nothrow) checksum_set);
    if (!set) return nullptr;
    try {
        // Copying the name can allocate too, so its exception is turned into the same null result
        // as a failed nothrow new; the unique_ptr frees the half-built set.
        set->owner = owner ? owner : "";
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    set->enabled[CHECK_MD5] = (mask & (1 << CHECK_MD5)) != 0;
    set->enabled[CHECK_SHA1] = (mask & (1 << CHECK_SHA1)) != 0;
    if (set->enabled[CHECK_MD5]) set->md5.start();
    if (set->enabled[CHECK_SHA1]) set->sha1.start();
    return set;
}

void checksum_set_add(checksum_set& set, const void* data, std::size_t size) {
    if (set.enabled[CHECK_MD5]) set.md5.add(data, size);
    if (set.enabled[CHECK_SHA1]) set.sha1.add(data, size);
}

void checksum_set_finish(checksum_set& set) {
    if (set.enabled[CHECK_MD5]) set.md5.finish(set.md5_digest);
    if (set.enabled[CHECK_SHA1]) set.sha1.finish(set.sha1_digest);
}

// An index outside the table returns silently, while a known but disabled algorithm is reported.
// The caller's buffer must hold 16 bytes for MD5 or 20 for SHA-1. Before checksum_set_finish the
// copied bytes are just the zeros the buffers were initialised with.
void checksum_set_result(const checksum_set& set, int index, uint8_t* out) {
    if (index < 0 || index >= CHECK_ALGORITHMS) return;
    if (!set.enabled[index]) {
        message("Asked for %s checksum, not enabled!\n", checksum_algorithms[index].name);
        return;
    }
    // Every index other than MD5 falls to the SHA-1 buffer, which holds only while the table has
    // two rows.
    const uint8_t* digest = index == CHECK_MD5 ? set.md5_digest : set.sha1_digest;
    for (std::size_t i = 0; i < checksum_algorithms[index].digest_length; ++i) out[i] = digest[i];
}

file_read_result read_file_pieces(const std::string& path, uint64_t offset, uint64_t count,
                                  std::vector<uint8_t>& buffer,
                                  const std::function<void(const uint8_t*, std::size_t)>& piece, int& error) {
    error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, before another call can overwrite it.
        error = errno;
        return FILE_OPEN_FAILED;
    }
    const file_read_result r = read_descriptor_pieces(fd, offset, count, buffer, piece, error);
    ::close(fd);
    return r;
}

// Loops until count bytes are delivered. With a 32768-byte buffer and a count of 70000, full reads
// give pieces of 32768, 32768 and 4464 bytes. A count of 0 succeeds without reading. Pieces handed
// over before a failure are not taken back, so the receiver must discard its partial state.
file_read_result read_descriptor_pieces(int fd, uint64_t offset, uint64_t count, std::vector<uint8_t>& buffer,
                                        const std::function<void(const uint8_t*, std::size_t)>& piece, int& error) {
    error = 0;
    uint64_t position = offset;
    while (count > 0) {
        std::size_t want = count < buffer.size() ? static_cast<std::size_t>(count) : buffer.size();
        // pread takes an explicit position, so the file offset of the caller's descriptor does not
        // move.
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(position));
        // An interrupted read is repeated with the same request, since count and position change
        // only after bytes arrive.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // An error of 0 together with FILE_SHORT means the end of the file was reached; a
            // nonzero value is the errno of a failed read.
            error = n < 0 ? errno : 0;
            return FILE_SHORT;
        }
        piece(buffer.data(), static_cast<std::size_t>(n));
        count -= static_cast<uint64_t>(n);
        position += static_cast<uint64_t>(n);
    }
    return FILE_READ_OK;
}

bool md5_of_file(const std::string& path, uint64_t count, uint8_t out[MD5_LENGTH], std::string& error,
                 uint64_t offset) {
    md5_state state;
    state.start();
    std::vector<uint8_t> buffer(32768);
    int code = 0;
    switch (read_file_pieces(path, offset, count, buffer,
                             [&state](const uint8_t* p, std::size_t n) { state.add(p, n); }, code)) {
    case FILE_OPEN_FAILED:
        error = "cannot open '" + path + "': (" + std::to_string(code) + ")\n";
        return false;
    case FILE_SHORT:
        error = "cannot read from '" + path + "'\n";
        return false;
    case FILE_READ_OK:
        break;
    }
    // Reached only after a complete read, so out is left untouched on failure.
    state.finish(out);
    return true;
}

int parse_md5_hex(const char* text, uint8_t out[MD5_LENGTH]) {
    for (int i = 0; i < MD5_LENGTH; ++i) {
        int high = hex_digit_value(text[2 * i]);
        if (high < 0) return 1;
        // The low digit is fetched only after the high one is accepted, so text that ends early is
        // not read beyond its terminator.
        int low = hex_digit_value(text[2 * i + 1]);
        if (low < 0) return 1;
        // The first digit fills the upper four bits: "7f" gives 7 << 4 | 15, which is 127.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 0;
}

// Because b accumulates every intermediate a, the result depends on byte order as well as content.
// For the bytes 0 and 1, a ends as 0x5A13355A and b as 0xABE99169, giving 0xABE991695A13355A.
// Empty input gives 0.
uint64_t rsync64_sum(const uint8_t* data, std::size_t size) {
    uint32_t a = 0, b = 0;
    for (std::size_t i = 0; i < size; ++i) {
        a += rsync_table[data[i]];
        b += a;
    }
    // b is widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return (uint64_t(b) << 32) | a;
}

// One entry for each possible byte value, so indexing with a uint8_t needs no range check.
// Changing or reordering entries changes the sums of data containing those bytes, which would no
// longer match sums already stored.
const uint32_t rsync_table[256] = {
    0x51D65C0F, 0x083CD94B, 0x77F73DD8, 0xA0187D36, 0x29803D07, 0x7EA8AC0E, 0xEA4C16C9, 0xFC576443,
    0x6213DF29, 0x1C012392, 0xB38946AE, 0x2E20CA31, 0xE4DC532F, 0xCB281C47, 0x8508B6A5, 0xB93C210D,
    0xEF02B5F3, 0x66548C74, 0x9AE2DEAB, 0x3B59F472, 0x4E546447, 0x45232D1F, 0x0AC0A4B1, 0x6C4C264B,
    0x5D24CE84, 0x0F2752CC, 0xA35C7AC7, 0x3E31AF51, 0x79675A59, 0x581F0E81, 0x49053122, 0x7339C9D8,
    0xF9833565, 0xA3DBE5B3, 0xCC06EEB9, 0x92D0671C, 0x3EB220A7, 0x64864EAE, 0xCA100872, 0xC50977A1,
    0xD90378E1, 0x7A36CAB9, 0x15C15F4B, 0x8B9EF749, 0xCC1432DC, 0x1EC578ED, 0x27E6E092, 0xBB06DB8F,
    0x67F661AC, 0x8DD1A3DB, 0x2A0CA16B, 0xB229AB84, 0x127A3337, 0x347D846F, 0xE1EA4B50, 0x008DBB91,
    0x414C1426, 0xD2BE76F0, 0x08789A39, 0xB4D93E30, 0x61667760, 0x8871BEE9, 0xAB7DA12D, 0xE3C58620,
    0xE9FDFBBE, 0x64FB04F7, 0x8CC5BBF0, 0xF5272D30, 0x8F161B50, 0x11122B05, 0x7695E72E, 0xA1C5D169,
    0x1BFD0E20, 0xEF7E6169, 0xF652D08E, 0xA9D0F139, 0x2F70AA04, 0xAE2C7D6D, 0xA3CB9241, 0x3AE7D364,
    0x348788F8, 0xF483B8F1, 0x55A011DA, 0x189719DC, 0xB0C5D723, 0x8B344E33, 0x300D46EB, 0xD44FE34F,
    0x1A2016C1, 0x66CE4CD7, 0xA45EA5E3, 0x55CB708A, 0xBCE430DF, 0xB01AE6E0, 0x3551163B, 0x2C5B157A,
    0x574C4209, 0x430FD0E4, 0x3387E4A5, 0xEE1D7451, 0xA9635623, 0x873AB89B, 0xB96BC6AA, 0x59898937,
    0xE646C6E7, 0xB79F8792, 0x3F3235D8, 0xEF1B5ACF, 0xD975B22B, 0x427ACCE6, 0xE47A2411, 0x75F8C1E8,
    0xA63F799D, 0x53886AD8, 0x9B2D6D32, 0xEA822016, 0xCDEE2254, 0xD98BCD98, 0x2933A544, 0x961F379F,
    0x49219792, 0xC61C360F, 0x77CC0C64, 0x7B872046, 0xB91C7C12, 0x7577154B, 0x196573BE, 0xF788813F,
    0x41E2E56A, 0xEC3CD244, 0x8C7401F1, 0xC2E805FE, 0xE8872FBE, 0x9E2FAF7D, 0x6766456B, 0x888E2197,
    0x28535C6D, 0x2CE45F3F, 0x24261D2A, 0xD6FAAB8B, 0x7A7B42B8, 0x15F0F6FA, 0xFE1711DF, 0x7E5685A6,
    0x00930268, 0x74755331, 0x1998912C, 0x7B60498B, 0x501A5786, 0x92ACE0F6, 0x1D9752FE, 0x5A731ADD,
    0x5B3B44FC, 0x473673F9, 0xA42C0321, 0xD82F9F18, 0xB4B225DA, 0xFC89ECE2, 0x072E1130, 0x5772AAE3,
    0x29010857, 0x542C970C, 0x94F67FE5, 0x71209E9B, 0xDB97EA39, 0x2689B41B, 0xAE815804, 0xFC5E2651,
    0xD4521674, 0x48ED979A, 0x2F617DA3, 0xC350353D, 0xC3ACCD94, 0xBD8D313A, 0xC61A8E77, 0xF34940A4,
    0x8D2C6B0F, 0x0F0E7225, 0x39E183DB, 0xD19EBBA9, 0x6A0F37B9, 0xD18922F3, 0x106420C5, 0xAA5A640B,
    0x7CF0D273, 0xCF3238A7, 0x3B33204F, 0x476BE7BB, 0x09D23BCA, 0xBE84B2F7, 0xB7A3BACE, 0x2528CEE1,
    0x3DCAA1DD, 0x900AD31A, 0xF21DEA6D, 0x9CE51463, 0xF1540BBA, 0x0FAB1BDD, 0x89CFB79A, 0x01A2A6E6,
    0x6F85D67C, 0xD1669EC4, 0x355DB722, 0x00EBD5C4, 0x926EB385, 0x69EAD869, 0x0DA2B122, 0x402779FE,
    0xDAED92D0, 0x57E9AABB, 0x3DF64854, 0xFCC774B5, 0x2E1740ED, 0xA615E024, 0xF7BAC938, 0x377DFD1A,
    0xD0559D66, 0x25499BE8, 0x2D8F2006, 0xFAA9E486, 0x95E980E7, 0x82AEBA67, 0x5A7F2561, 0xBC60DFF6,
    0x6C8739A2, 0x7EC59A8B, 0x9998F265, 0xDFE37E5E, 0xB47CEE1E, 0x4DD8BC9E, 0x35C57E09, 0x07850B63,
    0x06EADBCB, 0x6C1F2956, 0x01685C2C, 0xF5725EEF, 0xF13B98B5, 0xAAB739C2, 0x200B1DA2, 0xA716B98B,
    0xD9EE3058, 0x76ACF20B, 0x2F259E04, 0xED11658B, 0x1532B331, 0x0AB43204, 0xF0BEB023, 0xB1685483,
    0x58CBDC4F, 0x079384D3, 0x049B141C, 0xC38184B9, 0xAF551D9A, 0x66222560, 0x059DEECA, 0x535F99E2,
};

}  // namespace talvane
