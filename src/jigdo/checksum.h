// Checksum contexts: running MD5 and SHA-1 digests side by side
// (`checksum_set`), the MD5 of a host file, the reading of an MD5 written in
// hexadecimal, and the 64-bit rolling sum that jigdo templates store for the
// first kilobyte of each file they reference.
//
// Failures are returned, never ended here: md5_of_file gives false and the
// message to print (the caller ends the run with status 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jigdo/md5.h"
#include "jigdo/sha1.h"

namespace talvane {

// The fixed algorithm table; the row index is the algorithm's number and
// bit i of a mask selects row i.
enum checksum_index { CHECK_MD5 = 0, CHECK_SHA1 = 1, CHECK_ALGORITHMS = 2 };

struct checksum_algorithm {
    const char* name;          // used in messages
    const char* tool_name;     // the usual program printing the same digest
    std::size_t digest_length;
};
extern const checksum_algorithm checksum_algorithms[CHECK_ALGORITHMS];

constexpr int MD5_LENGTH = 16;
constexpr int SHA1_LENGTH = 20;

struct checksum_set {
    std::string owner;
    bool enabled[CHECK_ALGORITHMS] = {false, false};
    md5_state md5;
    sha1_state sha1;
    uint8_t md5_digest[MD5_LENGTH] = {};
    uint8_t sha1_digest[SHA1_LENGTH] = {};
};

// A new context with every algorithm of the mask started (higher bits are
// ignored); none when memory runs out (the caller reports it).
std::unique_ptr<checksum_set> checksum_set_new(int mask, const char* owner);
// Adds the bytes to every enabled state, in table order; pieces of any
// length give the result of one call with all bytes.
void checksum_set_add(checksum_set& set, const void* data, std::size_t size);
// Finishes every enabled state into its digest buffer.
void checksum_set_finish(checksum_set& set);
// Copies the digest of algorithm `index`; an algorithm the context does not
// compute writes "Asked for %s checksum, not enabled!\n" to the error stream
// and leaves `out` as it was.
void checksum_set_result(const checksum_set& set, int index, uint8_t* out);

// The MD5 of the first `count` bytes of the file, read in pieces of at most
// 32768 bytes.  False with the message in `error` when the file cannot be
// opened ("cannot open '%s': (%d)\n") or ends before `count` bytes
// ("cannot read from '%s'\n").  `offset` is where the bytes start.
bool md5_of_file(const std::string& path, uint64_t count, uint8_t out[MD5_LENGTH], std::string& error,
                 uint64_t offset = 0);

// Reads `count` bytes of a file from `offset` in pieces of at most
// buffer.size() bytes and hands each to `piece`.  Returns 0, or
// FILE_OPEN_FAILED (errno in `error`) or FILE_SHORT (the file ended early or
// a read failed).
enum file_read_result { FILE_READ_OK = 0, FILE_OPEN_FAILED, FILE_SHORT };
file_read_result read_file_pieces(const std::string& path, uint64_t offset, uint64_t count,
                                  std::vector<uint8_t>& buffer,
                                  const std::function<void(const uint8_t*, std::size_t)>& piece, int& error);
// The same through a descriptor the caller opened (and keeps): never
// FILE_OPEN_FAILED.
file_read_result read_descriptor_pieces(int fd, uint64_t offset, uint64_t count, std::vector<uint8_t>& buffer,
                                        const std::function<void(const uint8_t*, std::size_t)>& piece, int& error);

// 0 when the first 32 characters of `text` (a C string) are hexadecimal
// digits of either case (out filled), 1 otherwise; bytes converted before
// the first bad character stay stored.
int parse_md5_hex(const char* text, uint8_t out[MD5_LENGTH]);

// The rolling sum of the jigdo format: b * 2^32 + a, where for each byte x
// a += rsync_table[x] and b += a, both modulo 2^32.
uint64_t rsync64_sum(const uint8_t* data, std::size_t size);
extern const uint32_t rsync_table[256];

}  // namespace talvane
