// The output sink: every byte of the image passes through one output_sink.
// It writes to a file descriptor (the -o file, standard output or the null
// device) through an internal buffer, and offers the two variants of the
// image's byte stream: split output in parts of just over 1 GiB
// (-split-output, parts named "<name>_00", "<name>_01", ...) and the XA
// sector form of -sectype xa1 (an 8-byte subheader before every 2048 data
// bytes).  A regular file is written beside the run (background_writer) when
// the machine has a processor to spare; everything that needs the bytes in
// the file first (flush, in-kernel copies, a new part, closing) waits for
// them.  An image is never completed with missing data.
//
// Failures are kept, not reported: the first failed write (or failed
// opening of a part) is kept with its exact message and status, and every
// later write, flush or direct copy does nothing, so a step that goes on
// writing after it changes nothing more.  The write pass asks status()
// after every step and ends the run with that failure; abandon() then
// removes what was written.  Whoever writes through the sink outside the
// write pass asks status() the same way.  Other failures of a write step
// (a host file that cannot be read) and those of the observer are kept
// the same way through fail(), so that the first one wins.
//
// write_image_sectors / write_zero_sectors are the write convention for every
// fragment's write step: the bytes go to the jigdo exporter (when one is
// attached) and then to the sink, and write_extent grows by the sectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/background_writer.h"
#include "core/failure.h"
#include "core/replaced_file.h"

namespace talvane {

struct run_context;

// Receives a copy of the image's bytes beside the sink (the jigdo exporter).
class image_data_observer {
public:
    virtual ~image_data_observer() = default;
    // Raw image bytes, in image order.  Fails when the observer cannot go
    // on (its own output failed); the sink then keeps that failure.
    virtual result<> image_bytes(const uint8_t* data, std::size_t size) = 0;
    // Asked before a host file's data is copied (`size` bytes from `offset`):
    // true when the file is to be listed as a whole.  Its bytes are then not
    // passed to image_bytes; the observer has taken them into account itself,
    // so the copier may copy them without handing them over.  `fd`, when
    // not -1, is the file as the copier opened and checked it: the observer
    // reads its bytes from there (the path may name another file by now).
    // Fails when the file cannot be read or must have been listed.
    virtual result<bool> match_file(const std::string& /*path*/, uint64_t /*size*/, uint64_t /*offset*/,
                                    int /*fd*/ = -1) {
        return false;
    }
    // Told after the file was opened, for a file that match_file accepted.
    // Fails as match_file.
    virtual result<> file_listed(const std::string& /*path*/, uint64_t /*size*/) { return {}; }
};

class output_sink {
public:
    enum class form { plain, xa1 };

    output_sink() = default;
    ~output_sink();
    output_sink(const output_sink&) = delete;
    output_sink& operator=(const output_sink&) = delete;

    // Takes ownership of fd (closed by close()/destructor unless it is 0..2).
    // name: the output's name for messages; empty for standard output and
    // the null device.
    void attach(int fd, std::string name);
    // Opens the -o file: a regular file is written under a temporary name
    // and replaces the old file only in close() (replaced_file); other
    // targets are written directly.  false (errno set) when it cannot be
    // opened.
    bool open_file(const std::string& name);
    // Split output: nothing is opened now; the parts "<name>_00", ... are
    // opened as the data arrives, each under a temporary name, and all of
    // them replace their old files in close(), when a regular file named
    // `name` (never one reached through a link) is removed too, and so are
    // regular files named like later parts (an earlier, longer split).
    void open_split(const std::string& name);
    void set_form(form f) { form_ = f; }
    // The jigdo exporter, when one runs (not owned); it sees every byte of
    // the image beside the sink.
    void set_observer(image_data_observer* observer) { observer_ = observer; }
    image_data_observer* observer() const { return observer_; }

    // sink_write: item_size * count bytes.  A failure ("cannot fwrite
    // <item_size>*<count>\n", a part that cannot be opened, an xa1 write of
    // no whole sectors) is kept in status().
    void write(const void* data, std::size_t item_size, std::size_t count, bool last_of_record);

    // Flushes the internal buffer; a failure is kept in status().
    void flush();
    // Best effort for an ending run: writes what is buffered, ignores errors.
    void flush_quietly();
    // Flushes and closes, then puts the finished files in place.  Fails with
    // the kept failure, or when a close or a rename fails.
    result<> close();

    // The first failure kept, or success.
    result<> status() const;
    bool failed() const { return failure_.has_value(); }
    // Keeps `f` as the sink's failure unless one is kept already (the
    // first failure of a write step wins); the sink writes nothing more
    // (what is buffered stays for abandon()).
    void fail(failure f);
    // For a run that ends before close(): the temporary files are removed
    // (the old files stay as they were); a direct target gets what is
    // buffered, best effort.
    void abandon();

    // Whether file data may be copied with in-kernel copies straight into the
    // descriptor: the output is a regular file, plain form, no split output.
    bool direct_copy_possible() const { return regular_ && form_ == form::plain && !split_; }
    // The descriptor after flush(), for in-kernel copies; the caller adds the
    // bytes it copied with account_direct().  -1 once a failure is kept.
    int direct_fd() {
        flush();
        return failed() ? -1 : fd_;
    }
    void account_direct(uint64_t bytes) { position_ += bytes; total_ += bytes; }

    // Bytes written to the current part / in all.
    uint64_t position() const { return position_ + buffer_.size(); }
    uint64_t total_bytes() const { return total_ + buffer_.size(); }
    bool is_open() const { return fd_ >= 0; }

private:
    void open_part();
    void put(const void* data, std::size_t size, std::size_t item_size, std::size_t count);
    void drain(std::size_t item_size, std::size_t count);
    void write_out(std::size_t item_size, std::size_t count);
    // Keeps "cannot fwrite <item_size>*<count>\n".
    void write_failed(std::size_t item_size, std::size_t count);
    // Waits for the bytes handed to the background writer (false, the
    // failure kept, when one of its writes failed); settle_quietly ignores
    // a failure.
    bool settle();
    void settle_quietly();
    void use_background_writer();

    int fd_ = -1;
    std::string name_;
    replaced_file file_;                 // the -o file, when it is replaced on success
    std::vector<replaced_file> parts_;   // split output: every part written so far
    bool regular_ = false;
    bool split_ = false;
    bool split_started_ = false;
    int next_part_ = 0;
    form form_ = form::plain;
    image_data_observer* observer_ = nullptr;
    uint64_t position_ = 0;   // bytes already handed to the kernel in this part
    uint64_t total_ = 0;
    std::vector<uint8_t> buffer_;
    std::unique_ptr<background_writer> writer_;   // regular files, when it pays
    std::optional<failure> failure_;              // the first failure; nothing is written after it
};

// The part number a split-output part's name has after "<name>_" (the
// text "%02d" makes of it), or -1 when the text is no such number.
long split_part_number(const char* text);

// Write convention of the write steps.  `data` holds sectors * 2048 bytes.
// The image's last sector gets the run's last-sector patch (run_context)
// over its bytes, whichever step writes it.  Once the sink keeps a failure
// these write nothing (the observer sees nothing either) but write_extent
// still grows, so that a step's own checks hold; a failure of the observer
// is kept in the sink.
void write_image_sectors(run_context& ctx, output_sink& sink, const void* data, uint32_t sectors,
                         bool last_of_record = false);
// Writes `sectors` zero sectors (in chunks), advancing write_extent.
void write_zero_sectors(run_context& ctx, output_sink& sink, uint32_t sectors);
// Bytes that are not whole sectors (512-byte boot units): exporter + sink
// only; the caller accounts write_extent itself.
void write_image_bytes(run_context& ctx, output_sink& sink, const void* data, std::size_t size,
                       bool last_of_record = false);

}  // namespace talvane
