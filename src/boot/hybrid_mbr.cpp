// The master boot record of a USB-stick hybrid and the padding to whole
// cylinders (see hybrid_mbr.h).
#include "boot/hybrid_mbr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "boot/boot_state.h"
#include "boot/eltorito.h"
#include "boot/host_boot_file.h"
#include "core/encoding.h"
#include "core/fragment.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

// Four entries of 16 bytes from here end at 510, exactly where fill_mbr puts the two signature
// bytes.
constexpr int PARTITION_TABLE = 446;
constexpr int PARTITION_ENTRY = 16;

// The option of another feature that writes the system area, if any.
const char* system_area_rival(const settings& o) {
    const struct {
        bool given;
        const char* option;
    } rivals[] = {
        {!o.sparc_boot.empty(), "-sparc-boot"},
        {!o.sunx86_boot.empty(), "-sunx86-boot"},
        {!o.generic_boot.empty(), "-generic-boot"},
        {!o.alpha_boot.empty(), "-alpha-boot"},
        {!o.hppa_cmdline.empty(), "-hppa-cmdline"},
        {!o.hppa_kernel_32.empty(), "-hppa-kernel-32"},
        {!o.hppa_kernel_64.empty(), "-hppa-kernel-64"},
        {!o.hppa_bootloader.empty(), "-hppa-bootloader"},
        {!o.hppa_ramdisk.empty(), "-hppa-ramdisk"},
        {!o.mips_boot.empty(), "-mips-boot"},
        {!o.mipsel_boot.empty(), "-mipsel-boot"},
        {o.hfs != 0, "-hfs"},
        {!o.prep_boot.empty(), "-prep-boot"},
        {o.chrp_boot != 0, "-chrp-boot"},
    };
    // When several rivals are given, the first in the table is the one named in the message.
    for (const auto& r : rivals)
        if (r.given) return r.option;
    return nullptr;
}

// Fills one 16-byte entry with both the CHS and the block form of the same range. The second CHS
// address is that of the last block, inclusive: start 64 with 100 blocks gives 163. With no blocks
// it repeats the start instead of falling one below it.
void put_partition(uint8_t* p, uint8_t boot, uint8_t type, uint64_t start, uint64_t blocks) {
    p[0] = boot;
    hybrid_chs(p + 1, start);
    p[4] = type;
    hybrid_chs(p + 5, blocks ? start + blocks - 1 : start);
    // Values beyond 32 bits are held at the maximum, as a plain cast would wrap them to a small
    // and misleading number.
    set_32_le(p + 8, static_cast<uint32_t>(std::min<uint64_t>(start, 0xFFFFFFFFu)));
    set_32_le(p + 12, static_cast<uint32_t>(std::min<uint64_t>(blocks, 0xFFFFFFFFu)));
}

// A disk signature that differs between images yet is the same for the
// same run: made from the run's time, the image size and the volume id.
uint32_t disk_signature(const run_context& ctx) {
    // A 32-bit FNV-1a hash. The sector count is an input, so the result depends on when it is
    // called: the layout must be final, as it is in the write step that reaches this through
    // gather_disk_facts.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 16777619u;
    };
    mix(static_cast<uint64_t>(ctx.clock.now), 8);
    mix(ctx.next_free_sector, 4);
    for (unsigned char c : ctx.opts.volume_id) mix(c, 1);
    return h;
}

result<const file_node*> find_boot_image(run_context& ctx, const std::string& path) {
    const file_node* node = search_tree_file(ctx, ctx.tree.image_root, path);
    if (!node) return plain_failure(1, "Uh oh, I cant find the boot image '%s' !\n", path.c_str());
    return node;
}

// The BIOS boot file: the first entry for the x86 platform, else the
// default entry; its first block.
result<uint64_t> bios_boot_file_block(run_context& ctx) {
    // Returns a 512-byte block address, four times the 2048-byte sector number, so a file at
    // sector 100 gives 400. Without boot entries the address is 0.
    const std::vector<boot_entry_options>& entries = ctx.opts.boot_entries;
    if (entries.empty()) return uint64_t(0);
    const boot_entry_options* bios = &entries.front();
    for (const boot_entry_options& e : entries) {
        // The first x86 entry in command-line order wins; the default entry set above stays only
        // when no entry has that platform.
        if (e.platform_id == PLATFORM_X86) {
            bios = &e;
            break;
        }
    }
    if (bios->efi_partition) {
        // The start sector is filled in by the size step of the appended partition's fragment, so
        // it means something only after the sizes have been settled.
        for (const auto& a : ctx.state<boot_state>().appended)
            if (a.facts.number == bios->efi_partition) return uint64_t(a.facts.start) * 4;
        return uint64_t(0);
    }
    result<const file_node*> image = find_boot_image(ctx, bios->boot_image);
    if (!image) return std::move(image).error();
    return uint64_t(get_32_le((*image)->isorec.extent)) * 4;
}

// The seed of the GPT's GUIDs: the disk signature's inputs, as 64 bits.
uint64_t guid_seed(const run_context& ctx) {
    // Uses the 64-bit FNV-1a constants where disk_signature uses the 32-bit ones. plan_disk gives
    // derived_guid a different salt for the disk and for each partition, so this one seed serves
    // them all.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
    };
    mix(static_cast<uint64_t>(ctx.clock.now), 8);
    mix(ctx.next_free_sector, 4);
    for (unsigned char c : ctx.opts.volume_id) mix(c, 1);
    return h;
}

// Collects what plan_disk needs, so that the planning itself works on plain values and not on the
// run. It reads file extents, the end of the image and the appended partitions' places, and so
// belongs in the write pass, after the layout is done.
result<disk_facts> gather_disk_facts(run_context& ctx) {
    const settings& o = ctx.opts;
    disk_facts f;
    f.hybrid = o.isohybrid_mbr_given;
    f.gpt = o.isohybrid_gpt_basdat != 0;
    if (f.hybrid) {
        if (o.boot_entries.empty()) return plain_failure(1, "No boot image specified.\n");
        result<uint64_t> block = bios_boot_file_block(ctx);
        if (!block) return std::move(block).error();
        f.boot_file_block = *block;
    }
    f.image_sectors = ctx.next_free_sector;
    // A volume_space_end of zero counts as not set, and the volume is then taken to reach the end
    // of the image.
    f.volume_sectors = ctx.volume_space_end ? ctx.volume_space_end : ctx.next_free_sector;
    f.disk_id = disk_signature(ctx);
    f.seed = guid_seed(ctx);
    if (f.hybrid) {
        for (const boot_entry_options& e : o.boot_entries) {
            // Looks for an EFI image that is a file of the tree; entries backed by an appended
            // partition are passed over here because those partitions are listed through
            // f.appended.
            if (e.platform_id != PLATFORM_EFI || e.efi_partition) continue;
            result<const file_node*> found = find_boot_image(ctx, e.boot_image);
            if (!found) return std::move(found).error();
            const file_node* efi = *found;
            uint64_t start = uint64_t(get_32_le(efi->isorec.extent)) * 4;
            // Rounds a partial block up: 1025 bytes take 3 blocks.
            uint64_t blocks = (uint64_t(efi->size) + 511) / 512;
            // An empty image ends the search, and f.efi stays false; later EFI entries are not
            // tried.
            if (blocks == 0) break;
            // Only a warning, since the image itself can still be written; it merely gets no
            // partition of its own. The check also ensures that the two casts below lose no bits.
            if (start + blocks > 0xFFFFFFFFu) {
                message("Warning: EFI boot image '%s' lies beyond the reach of the MBR partition table.\n",
                        e.boot_image.c_str());
                break;
            }
            f.efi = true;
            f.efi_block = static_cast<uint32_t>(start);
            f.efi_blocks = static_cast<uint32_t>(blocks);
            break;
        }
    }
    // Keeps the order by partition number that prepare_appended_partitions established.
    for (const auto& a : ctx.state<boot_state>().appended) f.appended.push_back(a.facts);
    return f;
}

// Occupies the start of the image. Its size is fixed from the options at construction, but the
// contents depend on where everything else ended up, so they are computed only in the write step.
class hybrid_mbr_fragment : public fixed_size_fragment {
public:
    explicit hybrid_mbr_fragment(const settings& o)
        : fixed_size_fragment(o.isohybrid_gpt_basdat ? GPT_PRIMARY_SECTORS : 1),
          name_(o.isohybrid_mbr_given ? "Hybrid MBR" : "Partition table") {}
    const char* name() const override { return name_; }

    result<> write_step(run_context& ctx, output_sink& sink) override {
        boot_state& b = ctx.state<boot_state>();
        result<disk_facts> facts = gather_disk_facts(ctx);
        if (!facts) return std::move(facts).error();
        // The plan is kept in boot_state because backup_gpt_fragment writes its copy from the same
        // table; planning twice could let the two copies differ.
        const disk_plan& plan = b.disk.emplace(plan_disk(*facts));
        // This size must equal the one given to the constructor. It does because
        // check_hybrid_mbr_options refuses the GPT option without -isohybrid-mbr, the one case
        // where plan.gpt and the option would disagree.
        std::vector<uint8_t> area(std::size_t(plan.gpt ? GPT_PRIMARY_SECTORS : 1) * 2048, 0);
        // The GPT goes first: fill_primary_gpt clears the whole area, block 0 included, and would
        // wipe an MBR already placed there. fill_mbr touches only the first 512 bytes.
        if (plan.gpt) fill_primary_gpt(area.data(), plan.table);
        fill_mbr(area.data(), b.hybrid_program, plan.boot_file_block, plan.disk_id, plan.mbr);
        write_image_sectors(ctx, sink, area.data(), static_cast<uint32_t>(area.size() / 2048));
        return {};
    }

private:
    // Points at one of two string literals, so nothing has to own it.
    const char* name_;
};

class backup_gpt_fragment : public fixed_size_fragment {
public:
    backup_gpt_fragment() : fixed_size_fragment(GPT_BACKUP_SECTORS) {}
    const char* name() const override { return "Backup GPT"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        const std::optional<disk_plan>& plan = ctx.state<boot_state>().disk;
        // Relies on hybrid_mbr_fragment having run its write step earlier in the same run; without
        // that plan there is no table to copy.
        if (!plan || !plan->gpt) return error_failure(-1, "Implementation botch: the backup GPT has no primary.\n");
        std::vector<uint8_t> area(std::size_t(GPT_BACKUP_SECTORS) * 2048, 0);
        fill_backup_gpt(area.data(), plan->table);
        write_image_sectors(ctx, sink, area.data(), GPT_BACKUP_SECTORS);
        return {};
    }
};

// One appended partition: the pad to its first sector, then its data.
class appended_partition_fragment : public output_fragment {
public:
    appended_partition_fragment(std::size_t index, int number)
        : index_(index), name_("Appended partition " + std::to_string(number)) {}
    const char* name() const override { return name_.c_str(); }

    // Fixes the partition's place and length. The results go into boot_state, where write_step,
    // bios_boot_file_block and gather_disk_facts read them.
    result<> size_step(run_context& ctx) override {
        boot_state::appended_partition& a = ctx.state<boot_state>().appended[index_];
        // Rounds up to the next aligned sector; a position that is already aligned stays as it is.
        const uint64_t first = (uint64_t(ctx.next_free_sector) + APPENDED_PARTITION_ALIGNMENT - 1) /
                               APPENDED_PARTITION_ALIGNMENT * APPENDED_PARTITION_ALIGNMENT;
        // Rounds twice: bytes to whole sectors, so 2049 bytes make 2, then sectors to whole units.
        // The division by the unit has to finish before the multiplication, or nothing would be
        // rounded.
        const uint64_t sectors = ((a.size + 2047) / 2048 + APPENDED_PARTITION_UNIT - 1) / APPENDED_PARTITION_UNIT *
                                 APPENDED_PARTITION_UNIT;
        // The MBR counts 512-byte blocks in 32 bits.
        if ((first + sectors) * 4 > 0xFFFFFFFFull)
            return plain_failure(1, "Appended partition %d would lie beyond the reach of the MBR partition table.\n",
                                 a.facts.number);
        // The reach check above has bounded both values, so narrowing them to 32 bits loses
        // nothing.
        a.facts.start = static_cast<uint32_t>(first);
        a.facts.sectors = static_cast<uint32_t>(sectors);
        TALVANE_TRY(set_next_free_sector(ctx, first + sectors));
        return {};
    }

    result<> write_step(run_context& ctx, output_sink& sink) override {
        const boot_state::appended_partition& a = ctx.state<boot_state>().appended[index_];
        // Fills the gap that the alignment in size_step left after the preceding data.
        if (ctx.write_extent < a.facts.start) write_zero_sectors(ctx, sink, a.facts.start - ctx.write_extent);
        // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place since it was
        // prepared.
        int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return boot_system_failure("Error opening appended partition file '%s' for read.\n", a.path);
        struct stat st {};
        // The layout was computed from the size recorded in prepare_appended_partitions, so any
        // other size now would not fit the planned sectors.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != a.size) {
            ::close(fd);
            return plain_failure(1, "Appended partition file '%s' changed underneath us!\n", a.path.c_str());
        }
        // The buffer is a whole number of sectors, so rounding the last piece up to a sector below
        // can never run past its end.
        constexpr uint32_t CHUNK = 64;   // sectors
        std::vector<uint8_t> buffer(std::size_t(CHUNK) * 2048);
        uint64_t left = a.size;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size()));
            std::size_t got = 0;
            // A read may return less than asked. Filling the piece completely ensures that only
            // the file's last piece can end inside a sector.
            while (got < want) {
                ssize_t n = ::read(fd, buffer.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    // close may overwrite errno, and the failure below takes its text from it.
                    int saved = errno;
                    ::close(fd);
                    errno = saved;
                    return boot_system_failure("Error reading appended partition file '%s'.\n", a.path);
                }
                // The file ended before the recorded size, so it shrank after the fstat check.
                if (n == 0) {
                    ::close(fd);
                    return plain_failure(1, "Appended partition file '%s' changed underneath us!\n", a.path.c_str());
                }
                got += static_cast<std::size_t>(n);
            }
            const std::size_t whole = (want + 2047) / 2048 * 2048;
            // Clears what an earlier piece left behind the data. For a last piece of 5000 bytes,
            // whole is 6144 and the final 1144 bytes become zero, giving 3 sectors.
            std::memset(buffer.data() + want, 0, whole - want);
            write_image_sectors(ctx, sink, buffer.data(), static_cast<uint32_t>(whole / 2048));
            if (sink.failed()) {   // the write pass reports it
                ::close(fd);
                return {};
            }
            left -= want;
        }
        ::close(fd);
        // The data may stop short of the rounded length. Zeros up to the planned end keep the
        // write position in step with what size_step reserved.
        const uint32_t end = a.facts.start + a.facts.sectors;
        if (ctx.write_extent < end) write_zero_sectors(ctx, sink, end - ctx.write_extent);
        return {};
    }

private:
    std::size_t index_;
    std::string name_;
};

// The next whole cylinder from a sector on (the sector itself when it starts one).
uint32_t cylinder_end(uint32_t sector) {
    // Adding one less than a cylinder before cutting the remainder makes this round up: were a
    // cylinder 10 sectors, 21 would give 30 and 30 would stay 30. The 64-bit sum cannot wrap, and
    // the result is held to 32 bits.
    uint64_t end = uint64_t(sector) + HYBRID_CYLINDER_SECTORS - 1;
    end -= end % HYBRID_CYLINDER_SECTORS;
    return static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
}

// Pads so that the image ends on a whole cylinder once the sectors that follow the pad are counted
// too.
class cylinder_padblock : public output_fragment {
public:
    explicit cylinder_padblock(uint32_t trailing) : trailing_(trailing) {}
    const char* name() const override { return "Cylinder Padblock"; }
    result<> size_step(run_context& ctx) override {
        ctx.next_free_sector = end_before_trailing(ctx.next_free_sector);
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        // Repeats the computation of size_step from the write position. Both must start from the
        // same sector, or the pad written would differ from the one reserved.
        write_zero_sectors(ctx, sink, end_before_trailing(ctx.write_extent) - ctx.write_extent);
        return {};
    }

private:
    uint32_t end_before_trailing(uint32_t start) const {
        // Rounds the end of the trailing sectors and then steps back over them. Were a cylinder 10
        // sectors, start 21 with 3 trailing would pad to 27, and the trailing 3 would end at 30.
        return cylinder_end(start + trailing_) - trailing_;
    }
    uint32_t trailing_;
};

}  // namespace

bool writes_mbr(const settings& o) { return o.isohybrid_mbr_given || !o.appended_partitions.empty(); }

// Returns a partition number counted from 1, with 0 for none. The 2 has to match plan.mbr[1],
// where plan_disk puts the tree's EFI image.
int tree_efi_slot(const settings& o) {
    if (!o.isohybrid_mbr_given) return 0;
    for (const boot_entry_options& e : o.boot_entries)
        if (e.platform_id == PLATFORM_EFI && !e.efi_partition) return 2;
    return 0;
}

// Judges the options alone, before any file is opened. plan_disk builds on its results: partition
// numbers that do not collide, and a free MBR entry when a GPT is wanted.
result<> check_hybrid_mbr_options(const settings& o) {
    if (o.isohybrid_gpt_basdat && !o.isohybrid_mbr_given)
        return error_failure(-1, "-isohybrid-gpt-basdat needs -isohybrid-mbr.\n");
    // With no MBR to write, the remaining rules do not apply, but an entry that wants an appended
    // partition still has to fail because none exists.
    if (!writes_mbr(o)) {
        for (const boot_entry_options& e : o.boot_entries)
            if (e.efi_partition)
                return error_failure(-1, "-efi-boot-part %d: no partition %d is appended (-append_partition).\n",
                                     e.efi_partition, e.efi_partition);
        return {};
    }
    const char* option = o.isohybrid_mbr_given ? "-isohybrid-mbr" : "-append_partition";
    if (const char* rival = system_area_rival(o))
        return error_failure(-1, "%s and %s cannot share the system area.\n", option, rival);
    if (o.previous_session_given || o.session_params_given)
        return error_failure(-1, "%s cannot be used for an appended session (-M, -C).\n", option);
    if (o.isohybrid_mbr_given && o.boot_entries.empty())
        return error_failure(-1, "-isohybrid-mbr needs an El Torito boot image (-eltorito-boot or -efi-boot).\n");

    // The MBR's four entries: the hybrid's own, the appended partitions,
    // and with a GPT one for its protective partition.
    const char* taken[5] = {};
    // The array is indexed by partition number, so element 0 is unused and a.number must already
    // lie between 1 and 4 when the loop below uses it. The text stored is what the message says
    // holds the entry.
    if (o.isohybrid_mbr_given) taken[1] = "the ISO 9660 volume (-isohybrid-mbr)";
    if (int slot = tree_efi_slot(o)) taken[slot] = "the EFI boot image of the tree (-isohybrid-mbr)";
    for (const appended_partition_options& a : o.appended_partitions) {
        if (taken[a.number])
            return error_failure(-1, "-append_partition: partition number %d is taken twice: it already holds %s.\n",
                                 a.number, taken[a.number]);
        // Marked as the loop goes, so two -append_partition options with the same number collide
        // as well.
        taken[a.number] = "an appended partition";
    }
    for (const boot_entry_options& e : o.boot_entries) {
        if (!e.efi_partition) continue;
        bool found = false;
        // Goes through the whole list and remembers a match; the position does not matter, only
        // that the number is appended.
        for (const appended_partition_options& a : o.appended_partitions) found = found || a.number == e.efi_partition;
        if (!found)
            return error_failure(-1, "-efi-boot-part %d: no partition %d is appended (-append_partition).\n",
                                 e.efi_partition, e.efi_partition);
        if (e.boot_info_table)
            return error_failure(-1, "-boot-info-table cannot patch appended partition %d (-efi-boot-part).\n",
                                 e.efi_partition);
    }
    if (o.isohybrid_gpt_basdat) {
        bool free_entry = false;
        // The volume in entry 1, the tree's EFI image in 2 and appended partitions in 3 and 4
        // would leave none, and that combination is refused here.
        for (int i = 1; i <= 4; ++i) free_entry = free_entry || !taken[i];
        if (!free_entry)
            return error_failure(-1, "-isohybrid-gpt-basdat: no MBR partition entry is left for the GPT's protective "
                                     "partition.\n");
    }
    return {};
}

// Loads the boot program into boot_state, where the fragment's write step picks it up. Reading it
// ahead of the output means that a bad file stops the run early.
result<> prepare_hybrid_mbr(run_context& ctx) {
    const std::string& path = ctx.opts.isohybrid_mbr;
    // Without blocking: a FIFO or device in its place must not stall the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return boot_system_failure("Error opening MBR boot program '%s' for read.\n", path);
    struct stat st {};
    // Checks the open descriptor and not the path, so the file examined is the file that gets
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return plain_failure(1, "MBR boot program '%s' is not a regular file.\n", path.c_str());
    }
    // One byte more than the largest file taken, to tell a longer file.
    uint8_t buffer[HYBRID_PROGRAM_MAX_FILE + 1];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        // The loop goes on after a short read; only the end of the file or a full buffer stops it,
        // so got tells the length up to one byte past the limit.
        ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return boot_system_failure("Error reading MBR boot program '%s'.\n", path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < HYBRID_PROGRAM_SIZE || got > HYBRID_PROGRAM_MAX_FILE)
        return plain_failure(1, "MBR boot program '%s' must be 432 to 512 bytes long.\n", path.c_str());
    // Only the leading part is kept, even from a full 512-byte file: what follows in the sector is
    // the boot file address, the disk id and the partition table, which fill_mbr writes itself.
    ctx.state<boot_state>().hybrid_program.assign(buffer, buffer + HYBRID_PROGRAM_SIZE);
    return {};
}

// Records path, size and types of each partition file without keeping it open; the fragment opens
// it again to copy the data. The start and length in sectors are not known yet and come from
// size_step.
result<> prepare_appended_partitions(run_context& ctx) {
    boot_state& b = ctx.state<boot_state>();
    // Makes a repeated call start afresh and not append every partition a second time.
    b.appended.clear();
    for (const appended_partition_options& a : ctx.opts.appended_partitions) {
        int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return boot_system_failure("Error opening appended partition file '%s' for read.\n", a.path);
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        if (!regular) return plain_failure(1, "Appended partition file '%s' is not a regular file.\n", a.path.c_str());
        // A partition of no blocks could not be represented: both fill_mbr and plan_disk take a
        // zero block count to mean a free entry.
        if (st.st_size == 0) return plain_failure(1, "Appended partition file '%s' is empty.\n", a.path.c_str());
        boot_state::appended_partition p;
        p.facts.number = a.number;
        p.facts.mbr_type = a.mbr_type;
        // An explicit GPT type wins; otherwise it follows from the MBR byte, for example 0x83
        // gives the Linux data type.
        p.facts.gpt_type = a.gpt_type_given ? a.gpt_type : gpt_type_for_mbr_type(a.mbr_type);
        p.path = a.path;
        // write_step compares this with the file's size at copy time.
        p.size = static_cast<uint64_t>(st.st_size);
        b.appended.push_back(std::move(p));
    }
    // Partitions are laid out in the image by number, whatever the order of the options. The
    // fragments address this vector by index, so it must not be reordered once they are
    // registered.
    std::stable_sort(b.appended.begin(), b.appended.end(),
                     [](const auto& x, const auto& y) { return x.facts.number < y.facts.number; });
    return {};
}

// Converts a block number to the packed three-byte CHS form of an MBR entry, using the hybrid
// geometry. Heads and cylinders count from 0 but sectors from 1, so block 0 is 0/0/1.
void hybrid_chs(uint8_t* out, uint64_t block) {
    uint64_t cylinder = block / HYBRID_CYLINDER_BLOCKS;
    uint32_t head = static_cast<uint32_t>((block / HYBRID_SECTORS_PER_TRACK) % HYBRID_HEADS);
    uint32_t sector = static_cast<uint32_t>(block % HYBRID_SECTORS_PER_TRACK) + 1;
    // The field has ten bits for the cylinder. Anything beyond gets the largest address of the
    // geometry, and the entry's 32-bit block fields carry the real position.
    if (cylinder > 1023) {
        cylinder = 1023;
        head = HYBRID_HEADS - 1;
        sector = HYBRID_SECTORS_PER_TRACK;
    }
    out[0] = static_cast<uint8_t>(head);
    // The top two cylinder bits share a byte with the sector. Cylinder 600 is 0x258: with sector 5
    // this byte is 0x85 and the next is 0x58.
    out[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

// Writes exactly 512 bytes and clears them first, so whatever is not set below is zero.
void fill_mbr(uint8_t* mbr, const std::vector<uint8_t>& program, uint64_t boot_file_block, uint32_t disk_id,
              const std::array<mbr_partition, 4>& entries) {
    std::memset(mbr, 0, 512);
    // Appended partitions alone: no boot program, its area stays zero.
    if (!program.empty()) std::memcpy(mbr, program.data(), std::min(program.size(), HYBRID_PROGRAM_SIZE));
    // Where the boot program reads the boot file's block address (64 bits).
    set_32_le(mbr + 432, static_cast<uint32_t>(boot_file_block));
    // The high half of the address; with the low half at 432 it fills the eight bytes up to the
    // disk id at 440.
    set_32_le(mbr + 436, static_cast<uint32_t>(boot_file_block >> 32));
    set_32_le(mbr + 440, disk_id);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const mbr_partition& p = entries[i];
        // Skipped entries stay zero but keep their position, so partition 3 is still the third
        // entry when 2 is free.
        if (p.blocks == 0) continue;
        put_partition(mbr + PARTITION_TABLE + PARTITION_ENTRY * i, p.boot, p.type, p.start, p.blocks);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

// Decides every partition entry from the facts alone and writes nothing. The plan comes in three
// shapes: a plain hybrid, a hybrid with a GPT, and appended partitions with neither.
disk_plan plan_disk(const disk_facts& f) {
    disk_plan plan;
    plan.boot_file_block = f.boot_file_block;
    plan.disk_id = f.disk_id;
    // A GPT is planned only for a hybrid; for appended partitions alone the flag has no effect.
    plan.gpt = f.hybrid && f.gpt;
    const uint64_t volume_blocks = uint64_t(f.volume_sectors) * 4;
    if (f.hybrid && !plan.gpt) {
        // Without a GPT the volume is one active partition from block 0, and the EFI entry may lie
        // inside it, since the two MBR ranges are not kept apart here.
        plan.mbr[0] = {0x80, f.efi ? HYBRID_ISO_TYPE_WITH_EFI : HYBRID_ISO_TYPE, 0, volume_blocks};
        if (f.efi) plan.mbr[1] = {0x00, EFI_SYSTEM_PARTITION_TYPE, f.efi_block, f.efi_blocks};
    }
    // Each partition goes to the entry of its own number. check_hybrid_mbr_options has already
    // refused a number that the volume or the tree's EFI image occupies.
    for (const appended_partition_facts& a : f.appended)
        if (a.number >= 1 && a.number <= 4)
            plan.mbr[a.number - 1] = {0x00, a.mbr_type, uint64_t(a.start) * 4, uint64_t(a.sectors) * 4};
    if (!plan.gpt) return plan;

    gpt_disk& t = plan.table;
    t.blocks = uint64_t(f.image_sectors) * 4;
    // Salt 0 is the disk's; partitions use index + 1 below, so no partition shares the disk's
    // salt.
    t.disk = derived_guid(f.seed, 0);
    auto add = [&](uint32_t index, const disk_guid& type, uint64_t first, uint64_t blocks, std::string name) {
        gpt_partition p;
        p.index = index;
        p.type = type;
        p.unique = derived_guid(f.seed, index + 1);
        p.first_block = first;
        // GPT ranges include their last block: first 64 with 100 blocks ends at 163. The count
        // must not be zero, or the end would come before the start.
        p.last_block = first + blocks - 1;
        p.name = std::move(name);
        t.partitions.push_back(std::move(p));
    };
    // The ISO 9660 volume from its descriptors on; an EFI image inside it
    // leaves the larger part beside it.
    uint64_t iso_first = GPT_ISO_FIRST_BLOCK, iso_end = volume_blocks;
    if (f.efi && f.efi_block >= iso_first && uint64_t(f.efi_block) + f.efi_blocks <= iso_end) {
        // GPT partitions must not overlap, so the volume gives way to the EFI image. With a volume
        // from 100 to 1000 and an image of 100 blocks at 200, before is 100 and after is 700, so
        // the volume's partition starts at 300. On a tie the part before the image is kept.
        const uint64_t before = f.efi_block - iso_first;
        const uint64_t after = iso_end - (uint64_t(f.efi_block) + f.efi_blocks);
        if (after > before)
            iso_first = uint64_t(f.efi_block) + f.efi_blocks;
        else
            iso_end = f.efi_block;
    }
    // When nothing is left beside the EFI image, the volume gets no partition in either table, and
    // MBR entry 1 may serve for the protective partition.
    if (iso_end > iso_first) {
        add(0, GPT_TYPE_BASIC_DATA, iso_first, iso_end - iso_first, "ISO9660");
        // Replaces the range from block 0 used without a GPT, so that both tables describe the
        // same blocks.
        plan.mbr[0] = {0x80, HYBRID_ISO_TYPE, iso_first, iso_end - iso_first};
    }
    if (f.efi) {
        add(1, GPT_TYPE_EFI_SYSTEM, f.efi_block, f.efi_blocks, "EFI boot image");
        plan.mbr[1] = {0x00, EFI_SYSTEM_PARTITION_TYPE, f.efi_block, f.efi_blocks};
    }
    // Index a.number - 1 is also the position in the MBR, so a partition has the same number in
    // both tables.
    for (const appended_partition_facts& a : f.appended)
        add(static_cast<uint32_t>(a.number - 1), a.gpt_type, uint64_t(a.start) * 4, uint64_t(a.sectors) * 4,
            "Appended" + std::to_string(a.number));
    // Appended partitions may have lower numbers than the entries added before them; sorting
    // leaves the list in entry order.
    std::sort(t.partitions.begin(), t.partitions.end(),
              [](const gpt_partition& x, const gpt_partition& y) { return x.index < y.index; });
    // The protective entry in the first MBR entry left free.
    for (mbr_partition& m : plan.mbr) {
        if (m.blocks != 0) continue;
        // Covers the header and the entry array only, 33 blocks from block 1 to 33, and not the
        // whole disk, because the other MBR entries describe the rest.
        m = {0x00, GPT_PROTECTIVE_TYPE, 1, GPT_FIRST_USABLE_BLOCK - 1};
        break;
    }
    return plan;
}

// Offset 512 is block 1 and 1024 is block 2. Block 0 is left zero for fill_mbr, which has to run
// afterwards.
void fill_primary_gpt(uint8_t* sectors, const gpt_disk& disk) {
    std::memset(sectors, 0, std::size_t(GPT_PRIMARY_SECTORS) * 2048);
    fill_gpt_entries(sectors + 1024, disk);
    // The entries must be complete by now, as the header stores their CRC.
    fill_gpt_header(sectors + 512, disk, false, gpt_crc32(sectors + 1024, GPT_ENTRIES_BYTES));
}

void fill_backup_gpt(uint8_t* sectors, const gpt_disk& disk) {
    const std::size_t size = std::size_t(GPT_BACKUP_SECTORS) * 2048;
    std::memset(sectors, 0, size);
    // Works back from the end: the header takes the last 512 bytes and the entries the 16384
    // before it. Of the 32768 bytes the first 15872 stay zero.
    uint8_t* header = sectors + size - 512;
    uint8_t* entries = header - GPT_ENTRIES_BYTES;
    fill_gpt_entries(entries, disk);
    fill_gpt_header(header, disk, true, gpt_crc32(entries, GPT_ENTRIES_BYTES));
}

std::unique_ptr<output_fragment> make_hybrid_mbr_fragment(const settings& o) {
    return std::make_unique<hybrid_mbr_fragment>(o);
}
std::unique_ptr<output_fragment> make_backup_gpt_fragment() { return std::make_unique<backup_gpt_fragment>(); }

// Registers one fragment per prepared partition, in number order, so prepare_appended_partitions
// has to run first. Each fragment gets an index and not a pointer, and looks its partition up in
// boot_state at every step.
result<> register_appended_partitions(run_context& ctx) {
    const std::size_t count = ctx.state<boot_state>().appended.size();
    for (std::size_t i = 0; i < count; ++i) {
        const int number = ctx.state<boot_state>().appended[i].facts.number;
        TALVANE_TRY(add_late_fragment(ctx, register_fragment(ctx, std::make_unique<appended_partition_fragment>(i, number))));
    }
    return {};
}
// The argument is the number of sectors that will follow the pad, which are counted into the last
// cylinder.
std::unique_ptr<output_fragment> make_cylinder_padblock_fragment(uint32_t trailing) {
    return std::make_unique<cylinder_padblock>(trailing);
}

}  // namespace talvane
