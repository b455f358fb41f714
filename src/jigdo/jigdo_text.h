// The texts of the jigdo exporter: hexadecimal and base64url dumps of
// digests, and the .jigdo description file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "jigdo/jigdo_rules.h"
#include "jigdo/jigdo_template.h"

namespace talvane {

// Two lower-case hexadecimal digits per byte.  More than 1023 bytes fail
// with "hex_dump: Buffer too small!\n" (status 1).
result<std::string> hex_dump(const uint8_t* data, std::size_t size);
// base64url (RFC 4648 section 5) without "=" padding; 16 bytes give 22
// characters.  More than 1535 bytes fail with
// "base64_dump: Buffer too small!\n" (status 1).
result<std::string> base64_dump(const uint8_t* data, std::size_t size);

// Everything the .jigdo file states.
struct jigdo_description {
    std::string image_name;       // the -o name after its last "/"
    std::string template_path;    // the -jigdo-template argument, unchanged
    uint8_t template_md5[MD5_LENGTH];
    uint64_t template_bytes;
    uint8_t image_md5[MD5_LENGTH];
    uint8_t image_sha1[SHA1_LENGTH];
    uint64_t image_bytes;
};

// The whole .jigdo text: the comment lines, [Jigdo], [Image], [Parts] (one
// line per referenced file, in image order, named through the mappings)
// and an empty [Servers] section.  Lines end in a line feed alone.
// jigdo_file_pieces hands it out in pieces, and stops at the first piece
// `emit` fails for, with its failure; jigdo_file_text returns it whole.
// Both fail (status 1) when a listed name cannot be allocated.
result<> jigdo_file_pieces(const jigdo_description& d, const std::vector<template_entry>& entries,
                           const std::vector<jigdo_mapping>& mappings,
                           const std::function<result<>(std::string_view)>& emit);
result<std::string> jigdo_file_text(const jigdo_description& d, const std::vector<template_entry>& entries,
                                    const std::vector<jigdo_mapping>& mappings);

// The fixed prefix of the "Template=" line.
constexpr const char* JIGDO_TEMPLATE_URL = "http://localhost/";

}  // namespace talvane
