// The jigdo template file (all numbers little-endian, 6-byte numbers are
// unsigned 48-bit):
//
//   header      three lines ending in CR LF: "JigsawDownload template 1.1
//               VTX/1.18 ", a comment naming the generator, an empty line
//   data blocks the stored image bytes, in image order, each
//               tag ("DATA" zlib level 9 / "BZIP" bzip2 900k), block length
//               (compressed + 16, 6 bytes), uncompressed length (6 bytes),
//               the complete compressed stream
//   DESC        "DESC", block length (31 per file + 7 per stored run + 43),
//               one entry per template entry in image order (stored run:
//               byte 2 and its length; referenced file: byte 6, length,
//               rolling sum of its first 1024 bytes, MD5), the image entry
//               (byte 5, image length, image MD5, 1024) and the block length
//               again
//
// Stored bytes are collected in a buffer of 1048576 bytes (gzip) or 921600
// (bzip2) and each full buffer is compressed on its own, in one pass;
// larger writes are compressed straight from the caller's bytes in pieces
// of that capacity.  Every byte written to the file is added to the
// template's MD5 and byte count.  Lengths are kept in 64 bits, so runs and
// images of more than 4 GiB are described exactly.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jigdo/checksum.h"
#include "jigdo/jigdo_output.h"

namespace talvane {

enum class jigdo_compression { gzip, bzip2 };

struct template_entry {
    enum kind_type : uint8_t { STORED_RUN, REFERENCED_FILE };
    kind_type kind = STORED_RUN;
    uint64_t length = 0;       // run length, or the file's length
    uint64_t rsync = 0;        // referenced file: rolling sum of its first 1024 bytes
    uint8_t md5[MD5_LENGTH] = {};
    std::string mirror_name;
};

constexpr uint32_t JIGDO_RSYNC_BLOCK = 1024;

class jigdo_template {
public:
    jigdo_template(jigdo_output& out, jigdo_compression compression, checksum_set& sums);
    ~jigdo_template();
    jigdo_template(const jigdo_template&) = delete;
    jigdo_template& operator=(const jigdo_template&) = delete;

    // The writes below fail (status 1) when the file's write fails
    // (jigdo_output), and those that compress when the compression or the
    // buffer's allocation fails.
    //
    // The three header lines, in one write.
    result<> write_header();
    // template_write: appends to the file, the template MD5 and byte count.
    result<> write(const void* data, std::size_t size);
    // template_buffer_add: collects stored bytes, writes full buffers as
    // blocks; size 0 writes what is buffered as one block (even none: the
    // last block may be empty, no other is).
    result<> buffer_add(const uint8_t* data, std::size_t size);
    // template_write_block: compresses the bytes and writes one block.
    result<> write_block(const uint8_t* data, std::size_t size);

    // The entry list: stored bytes extend the last stored run (or start
    // one); a referenced file is an entry of its own.
    void extend_stored_run(uint64_t size);
    void add_referenced_file(const uint8_t md5[MD5_LENGTH], uint64_t length, uint64_t rsync,
                             std::string mirror_name);
    // The DESC block.
    result<> write_description(uint64_t image_length, const uint8_t image_md5[MD5_LENGTH]);

    uint64_t bytes() const { return bytes_; }
    const std::vector<template_entry>& entries() const { return entries_; }
    uint64_t referenced_files() const { return referenced_files_; }
    uint64_t stored_runs() const { return stored_runs_; }
    std::size_t capacity() const { return capacity_; }

private:
    jigdo_output& out_;
    jigdo_compression compression_;
    checksum_set& sums_;
    uint64_t bytes_ = 0;

    std::size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::size_t fill_ = 0;
    std::vector<uint8_t> compressed_;
    z_stream zlib_{};
    bool zlib_ready_ = false;

    std::vector<template_entry> entries_;
    uint64_t referenced_files_ = 0;
    uint64_t stored_runs_ = 0;
};

}  // namespace talvane
