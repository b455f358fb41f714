// Copying file data into the image: copy_file_data streams one host file
// (padded to whole sectors, with the check that it did not shrink) and the
// "The File(s)" write step writes every pending file in data order, prints
// the progress lines with a finish estimate and the closing statistics.
#pragma once

#include <cstdint>
#include <string>

namespace talvane {

struct run_context;
struct file_node;
class output_sink;

// Copies `size` bytes of the host file starting at `offset`, padded with
// zeros to a whole number of sectors; write_extent grows by those sectors.
// Its failures are kept in the sink (output_sink::status, which the write
// pass checks after every step), as its write failures are, and the copy
// stops there: a file that delivers fewer bytes ("did shrink", status 255;
// a read error: "Cannot read from", status 1), one that cannot be opened
// ("cannot open", status 1).  The opened object must be a regular file
// ("Cannot read from" otherwise) and, when `scanned` is the tree entry the
// path came from, the very object that was scanned: no link put in its
// place (unless links are followed; the open fails), the same device and
// inode (else it fails as a changed file).  Nothing is read once the sink
// keeps a failure.
void copy_file_data(run_context& ctx, const std::string& path, uint64_t size, output_sink& sink, uint64_t offset,
                    const file_node* scanned = nullptr);

// The "The File(s)" write step.  Stops at the first failure, which the sink
// keeps; nothing after it is written or printed.
void write_pending_files(run_context& ctx, output_sink& sink);

}  // namespace talvane
