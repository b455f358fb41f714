// Run-wide state of the writer module, kept in its slot of the run context: the output
// sink, the file-layout plan (the files in data order and the entries that
// share their data), the features that take part in the file layout, and
// the descriptor and path table buffers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/failure.h"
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
    // Zero sectors after the data, as placed (the placement policy's pad).
    uint32_t pad_sectors = 0;
    // The pad the DVD-Video title layout asks for after this file (0 outside
    // a VIDEO_TS directory), found when the file was collected.
    uint32_t video_pad = 0;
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

// An entry whose data is a planned file's (a hard link, or the same host
// file met twice): it follows that file wherever the plan places it.
struct shared_data {
    file_node* entry = nullptr;
    std::size_t file = 0;   // index into the plan's files
};

// Where the plan's files go: the sector of the first one and the zero
// sectors after each.  The writer's own policy starts at the first sector
// free for file data and pads each file by its DVD-Video pad; a feature
// that needs more (HFS allocation blocks) supplies its own.
class placement_policy {
public:
    virtual ~placement_policy() = default;
    // The sector of the first file, given the first sector free for file data.
    virtual uint32_t first_sector(uint32_t first_free) const = 0;
    // Zero sectors after the file.
    virtual uint32_t pad_sectors(const pending_file& file) const = 0;
};

// Opens the DVD-Video title layouts (registered by the DVD-Video feature).
class video_layout_source {
public:
    virtual ~video_layout_source() = default;
    // Reads the title sets of the DVD from the image's top-level VIDEO_TS
    // directory (over the host files of its entries); prints its own
    // messages and returns null on failure.
    virtual std::unique_ptr<video_title_layout> open(run_context& ctx, const dir_node& video_ts) = 0;
};

// A feature that takes part in the file layout and writes after the file
// data (the HFS hybrid and the PReP/CHRP partition label).
class file_layout_feature {
public:
    virtual ~file_layout_feature() = default;
    // Once the plan's files are collected and ordered: places them (through
    // place_planned_files, under `writer_policy` or a policy of its own, as
    // often as it needs to) and builds what reads the finished plan.
    // Fails when the feature cannot be built.
    virtual result<> lay_out(run_context& ctx, const placement_policy& writer_policy) = 0;
    // In "The File(s)" write step, after the file data.
    virtual void after_file_data(run_context& ctx, output_sink& sink) = 0;
};

struct writer_state : subsystem_state {
    static constexpr state_slot slot = state_slot::writer;

    std::unique_ptr<output_sink> sink;

    // The file-layout plan: the files in data order (consumed by "The
    // File(s)" write step) and the entries that share their data.
    std::vector<pending_file> pending_files;
    std::vector<shared_data> shared;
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

    // Registered with the DVD-Video feature.
    std::unique_ptr<video_layout_source> video_source;
    // The title layouts opened by the file layout, with their directories:
    // once every file has its sectors, each DVD file is checked to start
    // where its layout says.
    std::vector<std::pair<const dir_node*, std::unique_ptr<video_title_layout>>> video_layouts;

    // HFS hybrid: zero sectors written before the first file, and the
    // sectors the HFS volume adds after the file data (its tail and boot
    // driver), for the statistics; set by the HFS module.
    uint32_t hfs_pad_sectors = 0;
    uint32_t hfs_extra_sectors = 0;

    // Registered with the HFS hybrid and the partition labels.
    std::unique_ptr<file_layout_feature> layout_feature;
};

}  // namespace talvane
