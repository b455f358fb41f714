// A reader of jigdo templates for the tests: the header lines, each data
// block decompressed, and the description entries.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvane::test {

// Reads a little-endian number by starting at the last byte: 10 27 00 gives 0x002710, which is
// 10000. The caller must make sure that the bytes exist, and eight is the most that fits the
// result.
inline uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct read_block {
    std::string tag;
    // Counts the 16-byte block head as well as the compressed data.
    uint64_t block_length;
    // The size after decompression.
    uint64_t data_length;
    std::vector<uint8_t> data;   // decompressed
};

// The type decides which fields are filled: 2 has only a length, 6 adds rsync and md5, and 5, the
// image entry, adds md5 and block. The others keep their defaults.
struct read_entry {
    int type;
    uint64_t length;
    uint64_t rsync = 0;
    std::vector<uint8_t> md5;
    uint32_t block = 0;
};

struct read_template {
    std::vector<std::string> header;   // the three lines without CR LF
    std::vector<read_block> blocks;
    uint64_t desc_length = 0;
    // The six bytes after the last entry, stored as read so that a test can compare them with
    // desc_length.
    uint64_t desc_trailer = 0;
    std::vector<read_entry> entries;   // the image entry last
    std::vector<uint8_t> stored;       // every block's data in order
};

// A file that cannot be opened gives an empty vector, which parse_template then rejects with
// "header".
inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Walks the template from front to back: three header lines, data blocks, then DESC, which must
// come last. Malformed input is reported by exceptions.
inline read_template parse_template(const std::vector<uint8_t>& t) {
    read_template r;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = at;
        while (end + 1 < t.size() && !(t[end] == '\r' && t[end + 1] == '\n')) ++end;
        // The scan stopped without finding a CR LF pair.
        if (end + 1 >= t.size()) throw std::runtime_error("header");
        r.header.emplace_back(t.begin() + at, t.begin() + end);
        at = end + 2;
    }
    // A data block's head takes 16 bytes: a 4-byte tag and two 6-byte lengths.
    while (at + 16 <= t.size()) {
        std::string tag(t.begin() + at, t.begin() + at + 4);
        uint64_t length = le(&t[at + 4], 6);
        if (tag == "DESC") {
            r.desc_length = length;
            std::size_t p = at + 10;
            // Only a type 5 entry ends the list; an unknown type throws, since its size and so the
            // next entry's position would be unknown.
            for (;;) {
                read_entry e;
                e.type = t.at(p);
                e.length = le(&t.at(p + 1), 6);
                if (e.type == 2) {
                    p += 7;
                } else if (e.type == 6) {
                    e.rsync = le(&t.at(p + 7), 8);
                    e.md5.assign(t.begin() + p + 15, t.begin() + p + 31);
                    p += 31;
                } else if (e.type == 5) {
                    e.md5.assign(t.begin() + p + 7, t.begin() + p + 23);
                    e.block = static_cast<uint32_t>(le(&t.at(p + 23), 4));
                    p += 27;
                    r.entries.push_back(e);
                    break;
                } else {
                    throw std::runtime_error("entry type");
                }
                r.entries.push_back(e);
            }
            r.desc_trailer = le(&t.at(p), 6);
            // The walk and the stored length must both end exactly at the end of the file. With
            // one entry each of types 2, 6 and 5 the length is 10 + 7 + 31 + 27 + 6 = 81.
            if (p + 6 != t.size() || at + length != t.size()) throw std::runtime_error("desc length");
            return r;
        }
        read_block b;
        b.tag = tag;
        b.block_length = length;
        b.data_length = le(&t[at + 10], 6);
        b.data.resize(b.data_length);
        std::size_t compressed = length - 16;
        // A block without data is kept without decompressing anything, and its tag is not checked.
        if (b.data_length > 0) {
            if (tag == "DATA") {
                // n goes in as the buffer size and comes back as the number of bytes produced, so
                // the comparison catches data that is shorter than announced.
                uLongf n = static_cast<uLongf>(b.data_length);
                if (uncompress(b.data.data(), &n, &t[at + 16], compressed) != Z_OK || n != b.data_length)
                    throw std::runtime_error("zlib");
            } else if (tag == "BZIP") {
                unsigned int n = static_cast<unsigned int>(b.data_length);
                // The bzip2 call takes a non-const source pointer, hence the casts.
                if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(b.data.data()), &n,
                                               reinterpret_cast<char*>(const_cast<uint8_t*>(&t[at + 16])),
                                               static_cast<unsigned int>(compressed), 0, 0) != BZ_OK ||
                    n != b.data_length)
                    throw std::runtime_error("bzip2");
            } else {
                throw std::runtime_error("block tag " + tag);
            }
        }
        // This has to come before the move below, which takes b's data away.
        r.stored.insert(r.stored.end(), b.data.begin(), b.data.end());
        r.blocks.push_back(std::move(b));
        at += length;
    }
    throw std::runtime_error("no DESC");
}

}  // namespace talvane::test
