// Finding the files the boot blocks point at, before anything is written:
// every named file must be a file of the image, and the DEC loader must be
// an ELF file that the boot block can describe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "boot/boot_blocks.h"
#include "boot/boot_state.h"
#include "boot/host_boot_file.h"
#include "core/run_context.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

// The files of the HPPA header in lookup order: option text, label, option.
struct hppa_name {
    // Pointer to a member of settings, so the table holds no paths itself; prepare_boot_blocks
    // reads the current value through o.*n.path.
    std::string settings::*path;
    const char* label;
    const char* option;
};
// A row's index is also the index of its file in b.hppa, so moving a row changes the slot its file
// is stored in as well as the order of the checks.
const hppa_name HPPA_NAMES[HPPA_FILE_COUNT] = {
    {&settings::hppa_kernel_32, "HPPA 32-bit kernel", "-hppa-kernel-32"},
    {&settings::hppa_ramdisk, "HPPA ramdisk", "-hppa-ramdisk"},
    {&settings::hppa_kernel_64, "HPPA 64-bit kernel", "-hppa-kernel-64"},
    {&settings::hppa_bootloader, "HPPA bootloader", "-hppa-bootloader"},
};

// A file entry of the image (a directory is not a boot file).
const file_node* find_boot_file(run_context& ctx, const std::string& path) {
    // A path that is not in the image and a path that names a directory both give nullptr, so
    // callers refuse them with the same message.
    const file_node* e = search_tree_file(ctx, ctx.tree.image_root, path);
    return e && !e->is_dir() ? e : nullptr;
}

// The reason (when there is one, on the same line) and the refusal.
failure unparsable(const std::string& host, const char* reason) {
    // reason is itself a format string that receives host, so each one passed in must hold exactly
    // one %s. A null reason leaves the general refusal alone.
    failure f = plain_failure(1, "Uh oh, unable to parse the mipsel boot file '%s'!\n", host.c_str());
    if (reason) f.text.insert(0, plain_failure(1, reason, host.c_str()).text);
    return f;
}

// Opens the host file behind the entry, checks that it is regular and the one the scan saw, then
// lets parse_mipsel_loader pull bytes through a callback on the descriptor. Once the open
// succeeds, every path closes fd before returning.
result<mipsel_loader> read_loader(const file_node& entry) {
    const std::string host = entry.whole_name();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then rejects it. An empty host path skips the open and fails like an unreadable file.
    const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) return unparsable(host, nullptr);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return unparsable(host, nullptr);
    }
    // The loader read must be the file the scan found.
    if (!is_scanned_data(entry, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) {
        ::close(fd);
        return error_failure(-1, "File '%s' did shrink.\nFiles must not be changed while talvane runs!\n",
                             host.c_str());
    }
    // Only what the image holds of the file counts.
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Takes the smaller of the two sizes: with 4096 bytes in the entry and 5000 now on disk, the
    // parser is told 4096.
    if (entry.size < size) size = entry.size;
    mipsel_loader loader;
    const mipsel_elf_status status = parse_mipsel_loader(
        [fd](uint64_t offset, uint8_t* buffer, std::size_t n) {
            std::size_t got = 0;
            while (got < n) {
                // pread may return fewer bytes than asked, so the loop continues at offset + got:
                // a request for 52 that yields 40 asks for the last 12 next. An interrupted call
                // is retried; end of file or another error fails the read.
                const ssize_t r = ::pread(fd, buffer + got, n - got, static_cast<off_t>(offset + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += static_cast<std::size_t>(r);
            }
            return true;
        },
        size, loader);
    ::close(fd);
    switch (status) {
    case mipsel_elf_status::ok: return loader;
    case mipsel_elf_status::unreadable: return unparsable(host, nullptr);
    case mipsel_elf_status::not_mips_elf32_le:
        return unparsable(host, "Sorry, %s is not a MIPS ELF32 little endian file");
    case mipsel_elf_status::no_segment: return unparsable(host, "Sorry, %s has no ELF segment");
    case mipsel_elf_status::several_segments: return unparsable(host, "Sorry, %s has more than one ELF segment");
    case mipsel_elf_status::segment_misaligned:
        return unparsable(host, "Sorry, %s has an ELF segment that does not start on a 512-byte block");
    case mipsel_elf_status::segment_truncated:
        return unparsable(host, "Sorry, %s is truncated: its ELF segment ends past the end of the file");
    }
    // Reached only if status holds none of the values listed in the switch.
    return unparsable(host, nullptr);
}

}  // namespace

bool alpha_boot_requested(const run_context& ctx) { return !ctx.opts.alpha_boot.empty(); }

// One of the five settings is enough, the command line included, and it makes all four files of
// HPPA_NAMES mandatory.
bool hppa_boot_requested(const run_context& ctx) {
    const settings& o = ctx.opts;
    return !o.hppa_cmdline.empty() || !o.hppa_kernel_32.empty() || !o.hppa_kernel_64.empty() ||
           !o.hppa_bootloader.empty() || !o.hppa_ramdisk.empty();
}

// Stops at the first failure. Entries found before it stay stored in the state, but prepared is
// set only at the end, after every requested check has passed.
result<> prepare_boot_blocks(run_context& ctx) {
    const settings& o = ctx.opts;
    boot_block_state& b = ctx.state<boot_state>().blocks;
    if (alpha_boot_requested(ctx)) {
        // With several paths given, the last one counts and the earlier ones are not looked up.
        const std::string& path = o.alpha_boot.back();
        b.alpha = find_boot_file(ctx, path);
        if (!b.alpha)
            return failure_with_hint(1, in_image_hint("-alpha-boot"), "Uh oh, I cant find the Alpha boot file '%s'!\n",
                                     path.c_str());
    }
    if (hppa_boot_requested(ctx)) {
        for (int f = 0; f < HPPA_FILE_COUNT; ++f) {
            const hppa_name& n = HPPA_NAMES[f];
            const std::string& path = o.*n.path;
            // Giving only -hppa-kernel-32, for example, passes row 0 and is refused at row 1 for
            // the missing -hppa-ramdisk.
            if (path.empty())
                return plain_failure(1, "Uh oh, I can't find the %s: no %s was given!\n", n.label, n.option);
            b.hppa[f] = find_boot_file(ctx, path);
            if (!b.hppa[f])
                return failure_with_hint(1, in_image_hint(n.option), "Uh oh, I can't find the %s '%s'!\n", n.label,
                                         path.c_str());
        }
    }
    // Emptied first because the loop appends; a second call would otherwise list the files twice.
    // Entries keep the order of the options.
    b.mips.clear();
    for (const std::string& path : o.mips_boot) {
        const file_node* e = find_boot_file(ctx, path);
        if (!e)
            return failure_with_hint(1, in_image_hint("-mips-boot"), "Uh oh, I cant find the MIPS boot file '%s'!\n",
                                     path.c_str());
        b.mips.push_back(e);
    }
    if (!o.mipsel_boot.empty()) {
        b.mipsel = find_boot_file(ctx, o.mipsel_boot);
        if (!b.mipsel)
            return failure_with_hint(1, in_image_hint("-mipsel-boot"),
                                     "Uh oh, unable to find the mipsel boot file '%s'!\n", o.mipsel_boot.c_str());
        result<mipsel_loader> loader = read_loader(*b.mipsel);
        // The error from read_loader is passed on unchanged, before loader and loader_path are
        // set.
        if (!loader) return std::move(loader).error();
        b.loader = *loader;
        b.loader_path = b.mipsel->whole_name();
    }
    b.prepared = true;
    return {};
}

}  // namespace talvane
