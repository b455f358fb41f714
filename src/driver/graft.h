// Operands: source paths and graft points from the command line and from a
// path-list file, mapped to directories of the image and scanned into it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/failure.h"
#include "core/line_reader.h"

namespace talvane {

struct run_context;
struct file_node;

// Where the operands come from: the remaining command-line arguments, then
// the lines of the path-list file.
struct operand_source {
    int argc = 0;
    char** argv = nullptr;
    int index = 0;                  // next command-line operand; the caller advances it
    std::FILE* path_list = nullptr; // open path-list file, or nullptr
    bool path_list_is_stdin = false;
    std::unique_ptr<line_reader> lines;   // reads path_list
    bool reuse = false;             // hand out the last line again
    std::string buffer;             // the last line read from the path list
};

// The next operand, or nothing when all are used up.
std::optional<std::string> next_source_name(operand_source& src);

// Path-list lines are read in pieces of at most this many bytes.
constexpr std::size_t PATH_LIST_PIECE = 1025;
// The next path-list line (one piece, up to a zero byte, one trailing line
// feed removed); false at the end of the list.
bool next_path_list_line(line_reader& lines, std::string& out);

// Position of the first "=" that is neither the first character nor
// preceded by a backslash; std::string::npos when there is none.
std::size_t find_graft_separator(const std::string& text);

// "\\" and "\=" become the character alone; a backslash before any other
// character is kept; a trailing backslash is dropped.
std::string unescape_graft_text(const run_context& ctx, const std::string& source);

// The host path of an operand (the text after an unescaped "=" with graft
// points on, unescaped; else the operand).
std::string operand_host_path(const run_context& ctx, const std::string& operand);

// Opens the -path-list file ("-" is standard input); fails with status 1
// when it cannot be opened.
result<> open_path_list(const run_context& ctx, operand_source& src);
void close_path_list(operand_source& src);

// Places one operand into the image (graft point or plain source) and scans
// it.  `root_entry` is the entry handed to scan_directory for directories.
// Fails when the host object is missing, a graft directory cannot be made
// or the scan fails.
result<> process_operand(run_context& ctx, const std::string& operand, file_node* root_entry);

}  // namespace talvane
