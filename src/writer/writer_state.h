// Run-wide state of the writer module, kept in its slot of the run context: the output
// sink, the pending-file list of file data, and the descriptor and path
// table buffers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/output_sink.h"
#include "writer/path_tables.h"

#include "core/run_context.h"

namespace talvane {

struct file_node;

// One file whose data the "The File(s)" fragment copies, in data order.
struct pending_file {
    file_node* entry = nullptr;
    // Generated file (translation table): the data is entry->generated_contents.
    bool generated = false;
    // Zero bytes only, no entry (the padding that brings a small HFS hybrid
    // up to the smallest HFS volume).
    bool zeros = false;
    uint32_t extent = 0;
    // Bytes of data: the entry's true size (files of 4 GiB and more keep
    // every byte, whatever the 32-bit record says).
    uint64_t size = 0;
    uint32_t pad_sectors = 0;
    uint32_t data_offset = 0;
    // Host path of the file to copy (empty for generated files).
    std::string path;
};

// The DVD-Video title layout of one VIDEO_TS directory: the zero sectors
// that follow each of its files so that every file starts where the IFO
// tables place it.
class video_title_layout {
public:
    virtual ~video_title_layout() = default;
    // Pad sectors after the file of that name (negative: the file does not
    // fit its IFO description).
    virtual int32_t file_pad(const std::string& name) const = 0;
    // Where the file of that name must start, in sectors after the start of
    // VIDEO_TS.IFO; false for a name the layout does not place.
    virtual bool file_offset(const std::string& name, int64_t& offset) const = 0;
};

struct writer_state : subsystem_state {
    static constexpr state_slot slot = state_slot::writer;

    std::unique_ptr<output_sink> sink;

    // Pending files in data order; consumed by "The File(s)" write step.
    std::vector<pending_file> pending_files;
    // First sector available for file data (set by the files' generate step).
    uint32_t first_file_sector = 0;

    // Primary descriptor as written (the enhanced descriptor reuses it) and
    // the root directory record every descriptor embeds.
    std::array<uint8_t, 2048> primary_descriptor{};
    std::array<uint8_t, 34> root_record{};

    // ISO path tables.
    path_table_pair path_tables;
    uint32_t path_table_count = 0;   // path table numbers handed out (directories)

    // The file copier's one reused buffer.
    std::vector<uint8_t> copy_buffer;
    // The kernel refused an in-kernel copy to this output once: read instead.
    bool direct_copy_unavailable = false;

    // Filled by the DVD-Video module: reads the title sets of the DVD from
    // the image's top-level VIDEO_TS directory (over the host files of its
    // entries); prints its own messages and returns null on failure.
    std::function<std::unique_ptr<video_title_layout>(run_context&, const dir_node&)> open_video_layout;
    // The title layouts opened by the file layout, with their directories:
    // once every file has its sectors, each DVD file is checked to start
    // where its layout says.
    std::vector<std::pair<const dir_node*, std::unique_ptr<video_title_layout>>> video_layouts;

    // HFS hybrid: zero sectors written before the first file, and the
    // sectors the HFS volume adds after the file data (its tail and boot
    // driver), for the statistics; set by the HFS module.
    uint32_t hfs_pad_sectors = 0;
    uint32_t hfs_extra_sectors = 0;

    // Filled by the driver for HFS hybrids and partition labels: runs at
    // the end of "The File(s)" generate step, once every file has its
    // sectors (it may place them again), and writes what follows the file
    // data in "The File(s)" write step.
    std::function<result<>(run_context&)> after_file_layout;
    std::function<void(run_context&, output_sink&)> after_file_data;
};

}  // namespace talvane
