// HFS hybrids: the HFS volume built over the image's file data once every
// file has its sectors.  One HFS folder per directory and one HFS file per
// file, each fork pointing at the ISO 9660 sectors of its data; clashing
// names get '_' or a counter; a file of 4 GiB and more (multi-extent in
// ISO 9660) is left out, with a warning, as an HFS fork ends at 2 GiB; the
// Finder's desktop files, the blessed folder, the AutoStart name and the
// volume lock.  A catalog that outgrows
// its first extent is answered by building again with a catalog twice as
// large.  The volume's header goes into the session's first sectors (the
// "HFS volume header" fragment), its tail after the last file.  The
// alternate MDB is where readers look for it, 1024 bytes before the end of
// the device or partition that holds the volume: at the end of the tail
// (which ends the Apple_HFS partition of -part), and, without a partition
// map, also 1024 bytes before the image's end.
#pragma once

#include "core/failure.h"

#include <cstdint>
#include <memory>
#include <string>

namespace talvane {

struct run_context;
struct hfs_control;
class output_fragment;
class output_sink;
class placement_policy;

// The HFS step of "The File(s)" generate step (with -hfs): builds the
// volume (with its rebuilds), the Apple partition map with -part and the
// AutoStart name with -auto, and sets the zero sectors before the first
// file.  Each build places the writer's plan (under `writer_policy`, or on
// the volume's allocation blocks when they are larger than a sector) and
// builds the volume over the finished plan.  Fails with the HFS component's
// report (its first line printed here) when the volume cannot be built, or
// when the image would grow too large.
result<> build_hfs_hybrid(run_context& ctx, const placement_policy& writer_policy);
// Without -hfs: the header buffer that carries only a PReP/CHRP label.
void prepare_label_header(run_context& ctx);
// Block 0 of the session inside the header buffer.
uint8_t* session_block0(run_context& ctx);

// "HFS volume header": the partition-map area and the HFS blocks before the
// first allocation block, in the session's first sectors.
std::unique_ptr<output_fragment> make_hfs_header_fragment();
// After the file data: the HFS tail (trees, desktop clump, alternate MDB)
// and the boot driver of an HFS boot file.
void write_hfs_tail(run_context& ctx, output_sink& sink);

// The k-th name tried for an HFS item named `start` when names clash: the
// name itself; then one '_' more per step up to 31 characters; then "_1",
// "_2", ... written into the end of the 31-character name (one position
// further left at 10, 100, ...).
std::string hfs_clash_name(const std::string& start, uint64_t k);
// A parameter of -hfs-parms (upper-cased text): the decimal number after
// NAME and one separating character; 0 when NAME is not there.
long hfs_parameter(const std::string& text, const char* name);
// -auto: the AutoStart name into HFS boot block 0; false when it is longer
// than 11 characters.
bool write_autostart(uint8_t* boot_block, const std::string& name);

}  // namespace talvane
