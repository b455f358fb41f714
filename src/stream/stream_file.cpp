// The stream-file image: its layout, the input copy, the root directory and
// the three fragments that replace the path tables, the directory tree and
// the file data.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/fragment.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/run_context.h"
#include "stream/stream.h"
#include "stream/stream_state.h"
#include "writer/descriptors.h"
#include "writer/path_tables.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;
constexpr uint32_t PAD_SECTORS = 150;
constexpr std::size_t COPY_BYTES = std::size_t(256) << 10;   // whole sectors
constexpr std::size_t DIRECT_STEP = std::size_t(64) << 20;

failure refuse_media_size(int64_t media, uint32_t start, bool pad) {
    return plain_failure(1, "%s: -stream-media-size %lld is too small: this image needs at least %lld sectors.\n",
                         program_name().c_str(), static_cast<long long>(media),
                         static_cast<long long>(smallest_stream_medium(start, pad)));
}

int64_t media_size(const run_context& ctx) { return static_cast<int32_t>(ctx.opts.stream_media_size); }

// Reads up to n bytes; 0 at the end of the input.  Waits when the
// descriptor is non-blocking and empty; fails on a read error.
result<std::size_t> read_input(int fd, uint8_t* buffer, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buffer, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return system_failure("Read error on standard input.\n");
    }
}

class stream_path_table_fragment final : public output_fragment {
public:
    const char* name() const override { return "Stream File Path table"; }
    result<> size_step(run_context& ctx) override {
        // The descriptors read the table places from the writer's pair.
        path_table_pair& tables = ctx.state<writer_state>().path_tables;
        tables.sectors = 1;
        tables.l_sector = ctx.next_free_sector;
        tables.m_sector = ctx.next_free_sector + 1;
        ctx.next_free_sector += 2;
        return {};
    }
    result<> generate_step(run_context& ctx) override {
        stream_state& s = ctx.state<stream_state>();
        s.l_table = allocate_or_die(SECTOR);
        s.m_table = allocate_or_die(SECTOR);
        const uint8_t root_identifier = 0;
        put_path_table_record(s.l_table.data(), s.m_table.data(), &root_identifier, 1, ctx.tree.image_root->extent, 1);
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        stream_state& s = ctx.state<stream_state>();
        write_image_sectors(ctx, sink, s.l_table.data(), 1);
        write_image_sectors(ctx, sink, s.m_table.data(), 1);
        std::vector<uint8_t>().swap(s.l_table);
        std::vector<uint8_t>().swap(s.m_table);
        return {};
    }
};

class stream_file_fragment final : public output_fragment {
public:
    const char* name() const override { return "Stream File"; }
    result<> size_step(run_context& ctx) override {
        const bool pad = ctx.opts.pad != 0;
        const uint32_t a = ctx.next_free_sector;
        const stream_plan plan = plan_stream_file(a, media_size(ctx), pad);
        if (plan.data_sectors < 1) return refuse_media_size(media_size(ctx), a, pad);
        stream_state& s = ctx.state<stream_state>();
        s.file_extent = plan.file_extent;
        s.data_sectors = static_cast<uint32_t>(plan.data_sectors);
        s.extra_sectors = plan.extra_sectors;
        ctx.next_free_sector = a + s.data_sectors + s.extra_sectors;
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        stream_state& s = ctx.state<stream_state>();
        const uint32_t before = ctx.write_extent;
        result<uint32_t> taken = copy_stream_input(ctx, sink, STDIN_FILENO, stream_capacity(s.data_sectors));
        if (!taken) return std::move(taken).error();
        s.bytes_read = *taken;
        const uint32_t used = ctx.write_extent - before;
        write_zero_sectors(ctx, sink, s.data_sectors - used + s.extra_sectors);
        return {};
    }
};

class stream_directory_fragment final : public output_fragment {
public:
    const char* name() const override { return "Stream File Directory"; }
    result<> size_step(run_context& ctx) override {
        ctx.tree.image_root->extent = ctx.next_free_sector;
        ctx.next_free_sector += 1;
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        const stream_state& s = ctx.state<stream_state>();
        uint8_t date[iso_dr::DATE_LEN];
        iso_record_date(date, ctx.clock.now, ctx.clock);
        uint8_t sector[SECTOR];
        build_stream_directory(sector, ctx.tree.image_root->extent, s.file_extent, s.bytes_read, date,
                               ctx.opts.volume_sequence_number, ctx.opts.stream_file_name);
        write_image_sectors(ctx, sink, sector, 1, true);
        return {};
    }
};

}  // namespace

stream_plan plan_stream_file(uint32_t start, int64_t media_size, bool pad) {
    stream_plan plan;
    plan.file_extent = start;
    int64_t reserved = start + 1 > STREAM_HEADER_SECTORS - 1 ? int64_t(start) + 1 : STREAM_HEADER_SECTORS;
    plan.extra_sectors = start + 1 > STREAM_HEADER_SECTORS - 1 ? 0 : STREAM_HEADER_SECTORS - 1 - start;
    if (pad) reserved += PAD_SECTORS;
    plan.data_sectors = media_size - reserved;
    return plan;
}

result<> check_stream_media_size(const run_context& ctx) {
    if (!ctx.opts.stream_mode) return {};
    // System area, primary descriptor, the enhanced one at level 4, the
    // terminator, the version block and the two path table sectors.
    const uint32_t start = ctx.session_first_extent + 16 + 1 + (ctx.opts.iso_level > 3 ? 1 : 0) + 1 + 1 + 2;
    const bool pad = ctx.opts.pad != 0;
    if (plan_stream_file(start, media_size(ctx), pad).data_sectors < 1)
        return refuse_media_size(media_size(ctx), start, pad);
    return {};
}

int64_t smallest_stream_medium(uint32_t start, bool pad) {
    return 1 - plan_stream_file(start, 0, pad).data_sectors;
}

uint32_t stream_capacity(int64_t data_sectors) {
    if (data_sectors <= 1) return 0;
    const int64_t bytes = (data_sectors - 1) * int64_t(SECTOR);
    return bytes > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

void build_stream_directory(uint8_t* s, uint32_t root_extent, uint32_t file_extent, uint32_t file_bytes,
                            const uint8_t* date, int volume_sequence_number, const std::string& name) {
    std::memset(s, 0, SECTOR);
    put_root_directory_record(s, root_extent, SECTOR, date, volume_sequence_number);
    put_root_directory_record(s + iso_dr::DOT_RECORD, root_extent, SECTOR, date, volume_sequence_number);
    s[iso_dr::DOT_RECORD + iso_dr::NAME] = 1;
    uint8_t* r = s + 2 * iso_dr::DOT_RECORD;
    const std::size_t n = name.size();
    r[iso_dr::LENGTH] = static_cast<uint8_t>(iso_dr::FIXED + n + (n % 2 == 0 ? 1 : 0));
    r[iso_dr::EXT_ATTR_LENGTH] = 0;
    set_32_both(r + iso_dr::EXTENT, file_extent);
    set_32_both(r + iso_dr::DATA_LENGTH, file_bytes);
    std::memcpy(r + iso_dr::DATE, date, iso_dr::DATE_LEN);
    r[iso_dr::FLAGS] = 0;
    r[iso_dr::FILE_UNIT_SIZE] = 0;
    r[iso_dr::INTERLEAVE_GAP] = 0;
    set_16_both(r + iso_dr::VOLUME_SEQUENCE_NUMBER, static_cast<uint32_t>(volume_sequence_number));
    r[iso_dr::NAME_LEN] = static_cast<uint8_t>(n);
    std::memcpy(r + iso_dr::NAME, name.data(), n);
}

namespace {

// Standard input that is a regular file goes to a regular output file by
// in-kernel copies, as cat does.  Returns the bytes copied; `ended` tells
// that the input ended (a last incomplete sector is padded here).  Copies
// nothing where the kernel cannot copy between the two.
uint64_t copy_input_in_kernel(run_context& ctx, output_sink& sink, int fd, uint32_t capacity, bool& ended) {
    struct stat st {};
    if (sink.observer() != nullptr || !sink.direct_copy_possible() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const uint64_t whole = capacity / SECTOR * SECTOR;
    const int out = sink.direct_fd();
    uint64_t taken = 0;
    while (taken < whole) {
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(whole - taken, DIRECT_STEP));
        const ssize_t n = ::copy_file_range(fd, nullptr, out, nullptr, step, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;   // the ordinary reads go on from here and report real errors
        if (n == 0) {
            ended = true;
            break;
        }
        sink.account_direct(static_cast<uint64_t>(n));
        taken += static_cast<uint64_t>(n);
        if (taken % SECTOR != 0) {
            ended = true;   // fewer bytes than asked for: the end of the input
            break;
        }
    }
    ctx.write_extent += static_cast<uint32_t>(taken / SECTOR);
    if (const std::size_t tail = taken % SECTOR) {
        static const uint8_t zeros[SECTOR] = {};
        write_image_bytes(ctx, sink, zeros, SECTOR - tail);
        ctx.write_extent += 1;
    }
    return taken;
}

}  // namespace

result<uint32_t> copy_stream_input(run_context& ctx, output_sink& sink, int fd, uint32_t capacity) {
    bool ended = false;
    uint64_t taken = copy_input_in_kernel(ctx, sink, fd, capacity, ended);
    // Each piece is passed on as soon as it has arrived, like cat does, so
    // that the producer and the output run side by side; only the part of a
    // sector that is not complete yet waits for the next piece.
    std::vector<uint8_t> buffer(COPY_BYTES);
    std::size_t pending = 0;   // bytes of an incomplete sector at the buffer's start
    while (!ended && taken < capacity) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size() - pending, capacity - taken));
        const result<std::size_t> got = read_input(fd, buffer.data() + pending, want);
        if (!got) return got.error();
        const std::size_t n = *got;
        if (n == 0) {
            ended = true;
            break;
        }
        taken += n;
        pending += n;
        const uint32_t sectors = static_cast<uint32_t>(pending / SECTOR);
        if (sectors == 0) continue;
        write_image_sectors(ctx, sink, buffer.data(), sectors);
        sink.flush();
        if (sink.failed()) return static_cast<uint32_t>(taken);   // the write pass reports it
        pending -= std::size_t(sectors) * SECTOR;
        std::memmove(buffer.data(), buffer.data() + std::size_t(sectors) * SECTOR, pending);
    }
    if (pending > 0) {
        std::memset(buffer.data() + pending, 0, SECTOR - pending);
        write_image_sectors(ctx, sink, buffer.data(), 1);
    }
    if (!ended) {
        // The area is full: anything more would be lost.
        uint8_t probe;
        const result<std::size_t> more = read_input(fd, &probe, 1);
        if (!more) return more.error();
        if (*more != 0)
            return plain_failure(1,
                                 "%s: standard input is longer than the %u bytes the stream file can hold "
                                 "(-stream-media-size %d).\n",
                                 program_name().c_str(), capacity, static_cast<int32_t>(ctx.opts.stream_media_size));
    }
    return static_cast<uint32_t>(taken);
}

std::unique_ptr<output_fragment> make_stream_path_table_fragment() {
    return std::make_unique<stream_path_table_fragment>();
}
std::unique_ptr<output_fragment> make_stream_file_fragment() { return std::make_unique<stream_file_fragment>(); }
std::unique_ptr<output_fragment> make_stream_directory_fragment() {
    return std::make_unique<stream_directory_fragment>();
}

}  // namespace talvane
