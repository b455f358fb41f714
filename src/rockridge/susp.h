// System Use (SUSP / Rock Ridge) areas of directory records.
//
// build_susp_area makes the complete SUSP area of one entry in one buffer:
// the optional CD-XA record, AA (Apple), SP, RR, NM, PX, PN, SL, TF, RE, PL,
// CL, ZF and the CE reserved for the extension record.  Whatever does not fit
// into the directory record (254 bytes with the record's fixed part) goes
// into continuation areas: each area's bytes follow the CE entry that points
// at it, so the buffer reads as one sequence of SUSP entries.  The writer of
// directories places the continuation areas and fills the CE locations.
//
// build_extension_record makes the ER sector that the root's "." CE points at.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/image_tree.h"
#include "core/iso9660_layout.h"

namespace talvane {

struct run_context;

// Relocation flags of build_susp_area.
constexpr int SUSP_RE = 0x01;
constexpr int SUSP_PL = 0x02;
constexpr int SUSP_CL = 0x04;
constexpr int SUSP_ER_CE = 0x08;   // reserve a CE for the extension record
constexpr int SUSP_SP = 0x10;

// RR entry flag bits (the entries written).
constexpr uint8_t RR_FLAG_PX = 0x01;
constexpr uint8_t RR_FLAG_PN = 0x02;
constexpr uint8_t RR_FLAG_SL = 0x04;
constexpr uint8_t RR_FLAG_NM = 0x08;
constexpr uint8_t RR_FLAG_CL = 0x10;
constexpr uint8_t RR_FLAG_PL = 0x20;
constexpr uint8_t RR_FLAG_RE = 0x40;
constexpr uint8_t RR_FLAG_TF = 0x80;

// Sizes of the fixed entries.
constexpr int SUSP_XA_SIZE = cd_xa::SIZE;
constexpr int SUSP_CE_SIZE = susp_ce::SIZE;

// Builds the whole SUSP area of one entry from its host attributes; stores it
// in entry.rr_area and sets rr_area_length / rr_total_length and the record
// length byte (base length).  Returns the total length.  An entry hidden from
// ISO 9660 gets no area.  Fails when the area cannot be laid out (no room
// left in the record for the first continuation entry).
result<int> build_susp_area(run_context& ctx, const std::string& host_path, const std::string& name,
                            file_node& entry, const struct stat& attributes, int relocation_flags);

// The name written into NM entries: the host name (or, with -mac-name, the
// entry's Macintosh name) cut at a zero byte and converted from the input
// to the output character set, a converted "/" becoming "_".  With UTF-8
// output and the input either UTF-8 or not named, the bytes are copied
// (rr_names_copied).  A name that is no valid UTF-8 is reported once per
// host path.
std::string rock_ridge_name(run_context& ctx, const std::string& name, const file_node& entry);

// Builds the extension reference record into the Rock Ridge state (a zeroed 2048-byte
// sector with the ER entry at its start) and returns its length.  Fails
// with "Extension record too long\n" when the record does not fit.
result<int> build_extension_record(run_context& ctx, const std::string& identifier,
                                   const std::string& descriptor, const std::string& source);

// The three texts of the Rock Ridge extension record.
extern const char* const RRIP_IDENTIFIER;
extern const char* const RRIP_DESCRIPTOR;
extern const char* const RRIP_SOURCE;

// Stores the extension record's sector and length into the CE entry that
// ends the area of the root's "." entry (done when the record's sector is
// known).  Does nothing when that area ends in no CE.
void point_root_at_extension_record(run_context& ctx, uint32_t sector);

}  // namespace talvane
