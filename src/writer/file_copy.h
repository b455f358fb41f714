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
// A file that delivers fewer bytes ends the run ("did shrink", status 255;
// a read error: "Cannot read from", status 1).  The opened object must be a
// regular file ("Cannot read from" otherwise) and, when `scanned` is the
// tree entry the path came from, the very object that was scanned: no link
// put in its place (unless links are followed; the open fails), the same
// device and inode (else the run ends as for a changed file).
void copy_file_data(run_context& ctx, const std::string& path, uint64_t size, output_sink& sink, uint64_t offset,
                    const file_node* scanned = nullptr);

// The "The File(s)" write step.
void write_pending_files(run_context& ctx, output_sink& sink);

}  // namespace talvane
