// El Torito: boot record descriptor, catalog bytes, emulation rules, hard-disk
// image checks, the boot info table and the failures that stop the run
// (returned with their status and text).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/eltorito.h"
#include "core/encoding.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using bytes = std::vector<uint8_t>;

// A scratch directory removed after the test.
class scratch_dir {
public:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal. The finished name is then copied into path_.
    scratch_dir() {
        char pattern[] = "/tmp/talvane-boot-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Tests leave their files behind, so the removal is recursive. The empty branch uses the
    // return value of system() and lets a failed cleanup pass without failing the test.
    ~scratch_dir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
    std::string file(const std::string& name, const bytes& data) const {
        std::string p = path_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned. Writing the same name again replaces
        // the old contents.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The failure a call returned (a test failure when it succeeded).
template <class T>
failure failure_of(result<T> r) {
    EXPECT_FALSE(r.ok()) << "the call did not fail";
    // The expectation above does not leave the function, so a succeeding call yields status 0 and
    // empty text, and the caller's own checks then fail too instead of reading an error that is
    // not there.
    if (r.ok()) return failure{0, ""};
    return std::move(r).error();
}

// "<program>: <text for error>. " as the system error messages start.
std::string system_prefix(int error) { return program_name() + ": " + std::strerror(error) + ". "; }

bytes read_file(const std::string& path) {
    // A file that cannot be opened reads as empty, which then differs from any non-empty expected
    // contents.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Little-endian readers written out here, independent of the encoders.
uint32_t le16(const uint8_t* p) { return p[0] + 256u * p[1]; }
// The low half comes first: bytes 78 56 34 12 (hex) give 0x5678 + 65536 * 0x1234 = 0x12345678.
uint32_t le32(const uint8_t* p) { return le16(p) + 65536u * le16(p + 2); }

// The expected 32-byte validation entry for an identification text (and
// the platform of the default entry).
bytes expected_validation(const std::string& id, uint8_t platform = 0) {
    bytes v(32, 0);
    v[0] = 1;
    v[1] = platform;
    // At most 23 characters go into bytes 4 to 26, so byte 27 stays zero even for a longer text.
    for (std::size_t i = 0; i < id.size() && i < 23; ++i) v[4 + i] = static_cast<uint8_t>(id[i]);
    v[30] = 0x55;
    v[31] = 0xAA;
    unsigned sum = 0;
    for (int i = 0; i < 32; i += 2) sum += le16(&v[i]);
    // The sum is taken while bytes 28 and 29 are still zero, and the check word brings it to a
    // multiple of 65536. For an empty text and platform 0 the words are 0x0001 and 0xAA55, the sum
    // is 0xAA56 and the check word 0x55AA. The outer remainder turns 65536 into 0 when the sum is
    // already a multiple.
    unsigned check = (65536 - sum % 65536) % 65536;
    v[28] = check & 0xff;
    v[29] = check >> 8;
    return v;
}

bytes expected_entry(uint8_t indicator, uint8_t media, uint16_t segment, uint8_t system, uint16_t count,
                     uint32_t extent) {
    // Starting from zeros fixes the value of byte 5 and of bytes 12 to 31, which the entry must
    // leave at zero.
    bytes e(32, 0);
    e[0] = indicator;
    e[1] = media;
    e[2] = segment & 0xff;
    e[3] = segment >> 8;
    e[4] = system;
    e[6] = count & 0xff;
    e[7] = count >> 8;
    // The extent is stored low byte first: 0x1234 puts 0x34 in byte 8 and 0x12 in byte 9.
    for (int i = 0; i < 4; ++i) e[8 + i] = (extent >> (8 * i)) & 0xff;
    return e;
}

// A hard-disk image: n partition entries of the given type, 16x4x32 geometry
// ending at the given cylinder/head/sector, boot flag and start CHS.
struct partition_spec {
    uint8_t boot = 0x80;
    uint8_t type = 0x83;
    // The default start is cylinder 0, head 1, sector 1, the one position that draws no warning
    // about the start.
    uint8_t start_head = 1, start_sector = 1, start_cylinder = 0;
    // Heads and cylinders count from 0 and sectors from 1, so this end means 16 cylinders * 4
    // heads * 32 sectors = 2048 sectors, exactly the default image size of 1048576 bytes.
    uint8_t end_head = 3, end_sector = 32, end_cylinder = 15;
};
bytes hard_disk_image(const std::vector<partition_spec>& parts, bool signature = true, std::size_t size = 1048576) {
    bytes img(size, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The partition table starts at byte 446 with 16 bytes an entry. Four entries end at 510,
        // just before the signature, so callers may pass at most four.
        uint8_t* p = &img[446 + 16 * i];
        const partition_spec& s = parts[i];
        p[0] = s.boot;
        p[1] = s.start_head;
        p[2] = s.start_sector;
        p[3] = s.start_cylinder;
        p[4] = s.type;
        p[5] = s.end_head;
        p[6] = s.end_sector;
        p[7] = s.end_cylinder;
        // The linear start is sector 32, which is head 1 with 32 sectors to a track. The length
        // 0x07e0 is 2016, so start and length add up to the 2048 sectors of the image.
        p[8] = 32;
        p[12] = 0xe0;
        p[13] = 0x07;
    }
    if (signature) {
        img[510] = 0x55;
        img[511] = 0xAA;
    }
    return img;
}

// Fixture for catalogs built without a directory scan. entry() opens boot entries in the options,
// add_image() registers the tree nodes they name, and catalog() or catalog_result() builds the
// 2048 bytes, finding nodes through the images map. one_entry() skips the lookup and encodes a
// single entry from facts given directly.
class eltorito : public ::testing::Test {
protected:
    test_context ctx;
    scratch_dir dir;
    std::map<std::string, file_node*> images;   // image path -> node

    // Quiet by default, so progress lines stay out of captured output; warnings are printed even
    // at this level.
    void SetUp() override { ctx.opts.verbose = 0; }

    file_node* add_image(const std::string& image_path, uint32_t size, uint32_t extent,
                         const std::string& host_path = "") {
        file_node* n = ctx.tree.new_file();
        n->name = image_path;
        n->size = size;
        // Without a host file the node gets a path in the scratch directory that does not exist.
        // That is enough for floppy and no-emulation entries, which are encoded from the size
        // alone, but hard-disk images and boot info tables need a real file.
        n->set_whole_name(host_path.empty() ? dir.path() + "/absent-" + std::to_string(images.size()) : host_path);
        // As the scan records it: the host file's device and inode.
        struct stat st {};
        // The identity recorded here is what patch_boot_info_table compares with the file it
        // opens, so a node with a real host path must carry the numbers of that very file.
        if (!host_path.empty() && ::stat(host_path.c_str(), &st) == 0) {
            n->device = static_cast<uint64_t>(st.st_dev);
            n->inode = static_cast<uint64_t>(st.st_ino);
        }
        set_32_both(n->isorec.extent, extent);
        images[image_path] = n;
        return n;
    }
    // Opens a new entry and returns a reference into the option list. The tests set the fields
    // through it before opening the next entry, so nothing depends on the reference outlasting
    // growth of the list.
    boot_entry_options& entry(const std::string& image) {
        start_alternate_boot_entry(ctx.opts);
        boot_entry_options& e = current_boot_entry(ctx.opts);
        e.boot_image = image;
        return e;
    }
    result<bytes> catalog_result() {
        // The buffer starts as 0xEE, so a byte the builder forgets to write shows up as a
        // difference instead of passing as zero.
        bytes c(BOOT_CATALOG_SIZE, 0xEE);
        TALVANE_TRY(build_boot_catalog(ctx, c.data(), [this](const std::string& p) -> const file_node* {
            auto it = images.find(p);
            // A null result is how the lookup reports an unknown image; the builder turns it into
            // the "cant find the boot image" failure.
            return it == images.end() ? nullptr : it->second;
        }));
        return c;
    }
    bytes catalog() {
        result<bytes> c = catalog_result();
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
        // A failed build is recorded with its text and yields empty bytes, so comparisons with a
        // full catalog fail as well.
        return c.ok() ? *c : bytes();
    }
    result<bytes> one_entry_result(const boot_entry_options& e, const boot_image_facts& facts) {
        // Filled with 0xEE for the same reason as the catalog buffer: the encoder has to write all
        // 32 bytes, the zero ones included.
        bytes out(32, 0xEE);
        TALVANE_TRY(make_boot_catalog_entry(ctx, e, facts, out.data()));
        return out;
    }
    bytes one_entry(const boot_entry_options& e, const boot_image_facts& facts) {
        result<bytes> out = one_entry_result(e, facts);
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
        return out.ok() ? *out : bytes();
    }
};

TEST_F(eltorito, boot_record_descriptor_bytes) {
    bytes s(2048, 0xEE);
    // The four bytes of this extent all differ, so a wrong byte order or a shifted field cannot
    // match. It must appear as 4, 3, 2, 1 from byte 71, with every byte outside the named fields
    // cleared.
    fill_boot_record_descriptor(s.data(), 0x01020304);
    bytes want(2048, 0);
    std::memcpy(&want[1], "CD001", 5);
    want[6] = 1;
    std::memcpy(&want[7], "EL TORITO SPECIFICATION", 23);
    want[71] = 4; want[72] = 3; want[73] = 2; want[74] = 1;
    EXPECT_EQ(s, want);
}

TEST_F(eltorito, validation_entry_words_sum_to_zero) {
    // The texts cover empty, short, and longer than the 23 characters that fit. The 0xff bytes
    // catch characters summed as signed values and a sum beyond 16 bits: 0x0001 + 0xffff + 0xffff
    // + 0xAA55 leaves 43604 modulo 65536, so the check word is 21932.
    for (std::string id : {"", "A", "PUBLISHER", "A PUBLISHER TEXT LONGER THAN TWENTY-THREE", "\xff\xff\xff\xff"}) {
        bytes v(32, 0xEE);
        fill_validation_entry(v.data(), id);
        EXPECT_EQ(v, expected_validation(id)) << id;
        unsigned sum = 0;
        for (int i = 0; i < 32; i += 2) sum += le16(&v[i]);
        EXPECT_EQ(sum % 65536, 0u) << id;
        EXPECT_EQ(v[27], 0) << "the text keeps a terminating zero: " << id;
    }
}

TEST_F(eltorito, option_entries_follow_alt_boot) {
    settings o;
    // No entry exists yet; asking for the current one creates it, and the next call returns the
    // same one.
    current_boot_entry(o).boot_image = "a";
    current_boot_entry(o).no_emulation = true;   // same entry
    start_alternate_boot_entry(o);
    start_alternate_boot_entry(o);                // twice still opens only one new entry
    current_boot_entry(o).boot_image = "b";
    ASSERT_EQ(o.boot_entries.size(), 2u);
    EXPECT_EQ(o.boot_entries[0].boot_image, "a");
    EXPECT_TRUE(o.boot_entries[0].no_emulation);
    EXPECT_EQ(o.boot_entries[1].boot_image, "b");
    EXPECT_FALSE(o.boot_entries[1].no_emulation);
}

TEST_F(eltorito, catalog_single_floppy_entry) {
    // This text has 27 characters, so the catalog keeps the first 23, up to and including the
    // space before LONG.
    ctx.opts.publisher = "TALVANE TEST PUBLISHER LONG";
    entry("boot/floppy.img");
    add_image("boot/floppy.img", 1474560, 0x1234);
    bytes c = catalog();
    bytes want(2048, 0);
    bytes v = expected_validation("TALVANE TEST PUBLISHER LONG");
    std::copy(v.begin(), v.end(), want.begin());
    // 1474560 / 512 = 2880 sectors selects media type 2. An emulated floppy loads one sector
    // whatever its size, hence the count 1.
    bytes e = expected_entry(0x88, 2, 0, 0, 1, 0x1234);
    std::copy(e.begin(), e.end(), want.begin() + 32);
    EXPECT_EQ(c, want);
}

TEST_F(eltorito, catalog_three_entries) {
    // Only the hard-disk image needs a real file, because its partition type is read from the
    // partition table and becomes the system byte 0x83 in the third entry.
    std::string hd = dir.file("hd.img", hard_disk_image({partition_spec{}}));
    entry("noemul.bin").no_emulation = true;
    add_image("noemul.bin", 4096, 40);
    boot_entry_options& f = entry("dir/floppy12.img");
    f.not_bootable = true;
    f.load_segment = 0x7c0;
    add_image("dir/floppy12.img", 1228800, 50);
    entry("hd.img").hard_disk = true;
    add_image("hd.img", 1048576, 700, hd);
    bytes c = catalog();
    bytes want(2048, 0);
    bytes v = expected_validation("");
    std::copy(v.begin(), v.end(), want.begin());
    const bytes entries[] = {expected_entry(0x88, 0, 0, 0, 8, 40), expected_entry(0x00, 1, 0x7c0, 0, 1, 50),
                             expected_entry(0x88, 4, 0, 0x83, 1, 700)};
    // Classic catalogs have no section headers: entries follow the validation entry back to back,
    // so entry i starts at byte 32 * (i + 1).
    for (int i = 0; i < 3; ++i) std::copy(entries[i].begin(), entries[i].end(), want.begin() + 32 * (i + 1));
    EXPECT_EQ(c, want);
}

TEST_F(eltorito, sector_count_rules) {
    // Without emulation the size is rounded up to 2048-byte sectors and counted in 512-byte ones:
    // 2049 bytes make 2 * 4 = 8. 200 MiB would be 409600, so the count stops at 0xFFFF. With
    // floppy emulation 2400, 2880 and 5760 sectors select media 1, 2 and 3, after the same
    // rounding: 1474000 bytes round to 720 * 4 = 2880.
    struct row {
        uint32_t size;
        bool no_emulation;
        uint32_t load_size;
        uint8_t media;
        uint16_t count;
    } rows[] = {
        {4096, true, 0, 0, 8},           // 4 KiB, no emulation: 8 sectors of 512
        {4096, true, 4, 0, 4},           // -boot-load-size wins
        {2048, true, 0, 0, 4},
        {2049, true, 0, 0, 8},           // rounded up to whole 2048-byte sectors
        {0, true, 0, 0, 0},
        {200u << 20, true, 0, 0, 0xFFFF},   // more than the 16-bit field holds
        {1228800, false, 0, 1, 1},
        {1474560, false, 0, 2, 1},
        {2949120, false, 0, 3, 1},
        {1474000, false, 0, 2, 1},       // rounds to 2880 sectors
        {4096, false, 2880, 2, 1},       // load size decides the floppy type
    };
    ctx.opts.verbose = 0;
    for (const row& r : rows) {
        boot_entry_options e;
        e.no_emulation = r.no_emulation;
        e.load_size = r.load_size;
        // The path "x" names no file; these entries are computed from the size without opening the
        // image.
        bytes got = one_entry(e, boot_image_facts{"x", r.size, 99});
        EXPECT_EQ(got, expected_entry(0x88, r.media, 0, 0, r.count, 99)) << r.size << " " << r.load_size;
    }
}

TEST_F(eltorito, progress_lines) {
    ctx.opts.verbose = 1;
    boot_entry_options e;
    e.no_emulation = true;
    testing::internal::CaptureStderr();
    one_entry(e, boot_image_facts{"x", 4096, 1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Size of boot image is 8 sectors -> No emulation\n");
    // An entry with neither no_emulation nor hard_disk set is a floppy, and 2880 sectors of 512
    // bytes are the 1440 kB of the message.
    boot_entry_options f;
    testing::internal::CaptureStderr();
    one_entry(f, boot_image_facts{"x", 1474560, 1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Size of boot image is 2880 sectors -> Emulating a 1440 kB floppy\n");
    ctx.opts.verbose = 0;
    testing::internal::CaptureStderr();
    one_entry(f, boot_image_facts{"x", 1474560, 1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(eltorito, floppy_of_other_size_stops) {
    ctx.opts.verbose = 0;
    boot_entry_options e;
    // 1048576 bytes are 2048 sectors, none of the three floppy sizes, and no load size is given to
    // override that. The failure is returned, not printed, and quotes the host path.
    const failure f = failure_of(one_entry_result(e, boot_image_facts{"/src/one-mb.img", 1048576, 1}));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Error - boot image '/src/one-mb.img' has not an allowable size.\n");
}

TEST_F(eltorito, hard_disk_one_partition) {
    partition_spec p;
    // A type other than the helper's default shows that the system byte is read from the image and
    // is not a constant.
    p.type = 0x0c;
    std::string path = dir.file("hd.img", hard_disk_image({p}));
    boot_entry_options e;
    e.hard_disk = true;
    e.load_segment = 0x1000;
    ctx.opts.verbose = 1;
    testing::internal::CaptureStderr();
    bytes got = one_entry(e, boot_image_facts{path, 1048576, 77});
    // The whole captured output is compared, so this also proves that a well-formed image causes
    // no warnings.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Size of boot image is 2048 sectors -> Emulating a hard disk\n");
    EXPECT_EQ(got, expected_entry(0x88, 4, 0x1000, 0x0c, 1, 77));
}

TEST_F(eltorito, hard_disk_warnings) {
    // Each change breaks one check: inactive partition, wrong start, short geometry, and below a
    // missing signature. All four warnings must appear in this order, and the entry is still
    // produced with its normal bytes.
    partition_spec p;
    p.boot = 0x00;
    p.start_head = 0;
    p.start_sector = 2;
    p.end_cylinder = 7;   // 8 x 4 x 32 = 1024 != 2048
    std::string path = dir.file("hd.img", hard_disk_image({p}, false));
    boot_entry_options e;
    e.hard_disk = true;
    ctx.opts.verbose = 0;
    testing::internal::CaptureStderr();
    bytes got = one_entry(e, boot_image_facts{path, 1048576, 5});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: boot image '" + path + "' MBR is not a boot sector.\n"
              "Warning: partition not marked active.\n"
              "Warning: partition does not start at 0/1/1.\n"
              "Warning: image size does not match geometry (1024)\n");
    EXPECT_EQ(got, expected_entry(0x88, 4, 0, 0x83, 1, 5));

    // -no-boot: an inactive partition is expected; cylinder high bits count.
    e.not_bootable = true;
    partition_spec q;
    q.boot = 0;
    q.end_cylinder = 0;
    // The top two bits of the sector byte are bits 8 and 9 of the cylinder. 0x60 therefore means
    // sector 32 and cylinder 256, and the geometry is 257 * 4 * 32 = 32896 sectors.
    q.end_sector = 32 | 0x40;   // cylinder 256
    path = dir.file("hd2.img", hard_disk_image({q}));
    testing::internal::CaptureStderr();
    got = one_entry(e, boot_image_facts{path, 1048576, 5});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: image size does not match geometry (32896)\n");
    EXPECT_EQ(got, expected_entry(0x00, 4, 0, 0x83, 1, 5));
}

TEST_F(eltorito, hard_disk_partition_count_stops) {
    ctx.opts.verbose = 0;
    partition_spec second;
    second.type = 0x07;
    std::string two = dir.file("two.img", hard_disk_image({partition_spec{}, second}));
    // The signature is valid and all four partition types are zero, so this case reaches the
    // partition count and does not fail earlier.
    std::string none = dir.file("none.img", hard_disk_image({}));
    // 100 bytes are less than the 512 of a boot sector, so the read comes up short and the
    // partition table is never examined.
    std::string tiny = dir.file("tiny.img", bytes(100, 0));
    boot_entry_options e;
    e.hard_disk = true;
    const std::string missing = dir.path() + "/missing.img";
    const struct {
        boot_image_facts image;
        std::string text;
    } rows[] = {
        {{two, 1048576, 1}, "Boot image '" + two + "' has multiple partitions.\n"},
        {{none, 1048576, 1}, "Boot image '" + none + "' has no partitions.\n"},
        {{tiny, 100, 1}, "Error reading MBR from boot image '" + tiny + "'.\n"},
        {{missing, 100, 1}, system_prefix(ENOENT) + "Error opening boot image '" + missing + "' for read.\n"},
    };
    for (const auto& r : rows) {
        testing::internal::CaptureStderr();
        const failure f = failure_of(one_entry_result(e, r.image));
        // The text must travel only in the returned failure; printing it here too would show it
        // twice once the caller reports it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "printed before the failure: " << r.image.host_path;
        EXPECT_EQ(f.status, 1) << r.image.host_path;
        EXPECT_EQ(f.text, r.text);
    }
}

TEST_F(eltorito, sixty_three_entries_fit_sixty_four_stop) {
    ctx.opts.verbose = 0;
    add_image("b.img", 2048, 30);
    // All 63 entries share one image node, which is allowed; the limit concerns catalog slots and
    // not distinct images.
    for (int i = 0; i < 63; ++i) entry("b.img").no_emulation = true;
    bytes c = catalog();
    // Slot 63 starts at 63 * 32 = 2016 and is the last one, so the catalog is exactly full and one
    // more entry must fail.
    EXPECT_EQ(bytes(c.begin() + 2016, c.end()), expected_entry(0x88, 0, 0, 0, 4, 30));
    entry("b.img").no_emulation = true;
    const failure f = failure_of(catalog_result());
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Too many El Torito boot entries\n");
}

TEST_F(eltorito, missing_boot_image_stops) {
    ctx.opts.verbose = 0;
    entry("isolinux/isolinux.bin");
    const failure f = failure_of(catalog_result());
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Uh oh, I cant find the boot image 'isolinux/isolinux.bin' !\n" + program_name() +
                          ": -b names a file inside the image, relative to its root, not a host path\n");
    // An -efi-boot entry names its own option.
    ctx.opts.boot_entries.clear();
    start_efi_boot_entry(ctx.opts, "efi/missing.img");
    EXPECT_EQ(failure_of(catalog_result()).text,
              "Uh oh, I cant find the boot image 'efi/missing.img' !\n" + program_name() +
                  ": -efi-boot names a file inside the image, relative to its root, not a host path\n");
}

TEST_F(eltorito, failing_entry_leaves_boot_info_tables_alone) {
    ctx.opts.verbose = 0;
    bytes data(4096, 0x5a);
    std::string host = dir.file("nb.bin", data);
    boot_entry_options& a = entry("nb.bin");
    a.no_emulation = true;
    a.boot_info_table = true;
    add_image("nb.bin", 4096, 30, host);
    // The first entry is complete and asks for a table, the second cannot be resolved. Host files
    // may be patched only after every entry has succeeded, otherwise a failed run would leave
    // nb.bin modified.
    entry("missing.img");
    const failure f = failure_of(catalog_result());
    EXPECT_EQ(f.status, 1);
    // rfind with position 0 is a prefix test; the hint that follows this line in the message is
    // not compared here.
    EXPECT_EQ(f.text.rfind("Uh oh, I cant find the boot image 'missing.img' !\n", 0), 0u) << f.text;
    EXPECT_EQ(read_file(host), data);
}

// The boot info table, with the checksum computed here word by word.
TEST_F(eltorito, boot_info_table_bytes) {
    // The sizes cover a file that ends with the table, a whole sector, a partial last sector, and
    // 6146, which also ends in the middle of a 4-byte word.
    for (std::size_t size : {std::size_t(64), std::size_t(2048), std::size_t(5000), std::size_t(6146)}) {
        bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
        std::string host = dir.file("info.bin", data);
        ctx.session_first_extent = 100;
        ctx.opts.boot_entries.clear();
        // Each round rewrites info.bin under the same name, so options and nodes are cleared and
        // the node is registered again with the new size.
        images.clear();
        ctx.opts.verbose = 0;
        boot_entry_options& e = entry("info.bin");
        e.no_emulation = true;
        e.boot_info_table = true;
        add_image("info.bin", static_cast<uint32_t>(size), 321, host);
        // The bytes of the catalog are not needed here; building it is what patches the table into
        // the host file.
        catalog();

        bytes padded = data;
        // The checksum covers the image as it will lie on the medium, padded with zeros to whole
        // sectors: 5000 bytes become 6144 and 6146 become 8192. For size 64 only padding is
        // summed, so the result is 0.
        padded.resize((size + 2047) / 2048 * 2048, 0);
        uint32_t sum = 0;
        for (std::size_t i = 64; i < padded.size(); i += 4) sum += le32(&padded[i]);
        bytes want = data;
        auto put = [&](std::size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) want[at + i] = (v >> (8 * i)) & 0xff;
        };
        // The first field is the sector of the volume descriptor, 16 sectors into the session: 100
        // + 16 = 116. The image's extent, its unpadded size and the checksum follow at 12, 16 and
        // 20.
        put(8, 116);
        put(12, 321);
        put(16, static_cast<uint32_t>(size));
        put(20, sum);
        // The rest of the table up to byte 64 is cleared, while bytes 0 to 7 keep the image's own
        // contents. The checksum starts at 64, so writing the table does not change it.
        std::fill(want.begin() + 24, want.begin() + 64, 0);
        EXPECT_EQ(read_file(host), want) << size;
    }
}

TEST_F(eltorito, boot_info_table_failures) {
    std::string host = dir.file("c.bin", bytes(4096, 1));
    // The file has 4096 bytes but 2048 are announced. The mismatch must be found before anything
    // is written, as the contents check below confirms.
    failure f = failure_of(patch_boot_info_table(host, 16, 20, 2048));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Boot image file '" + host + "' changed underneath us!\n");
    EXPECT_EQ(read_file(host), bytes(4096, 1));
    // The table ends at byte 64, so patching a 40-byte file would make it longer; it is refused
    // although its size matches the announced one.
    std::string small = dir.file("s.bin", bytes(40, 1));
    f = failure_of(patch_boot_info_table(small, 16, 20, 40));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Boot image file '" + small + "' is too small for a boot info table (40 bytes, need 64).\n");
    EXPECT_EQ(read_file(small), bytes(40, 1));
    const std::string none = dir.path() + "/none.bin";
    f = failure_of(patch_boot_info_table(none, 16, 20, 40));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, system_prefix(ENOENT) + "Error opening boot image file '" + none + "' for update.\n");
    // Another file in the scanned one's place (same name and size) is
    // neither read nor patched.
    std::string other = dir.file("other.bin", bytes(4096, 2));
    // The node carries the device and inode of other.bin. The file swapped.bin has the announced
    // size, so only this identity tells the two apart.
    file_node* scanned = add_image("c.bin", 4096, 20, other);
    std::string swapped = dir.file("swapped.bin", bytes(4096, 3));
    f = failure_of(patch_boot_info_table(swapped, 16, 20, 4096, scanned));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Boot image file '" + swapped + "' changed underneath us!\n");
    EXPECT_EQ(read_file(swapped), bytes(4096, 3));
    // The same node with its own file is accepted, so the refusal above came from the identity and
    // not from passing a node.
    EXPECT_TRUE(patch_boot_info_table(other, 16, 20, 4096, scanned).ok());
    EXPECT_NE(read_file(other), bytes(4096, 2));
}


// --- the sectioned catalog (-eltorito-platform, -efi-boot) -----------------

bytes expected_header(uint8_t indicator, uint8_t platform, uint16_t count) {
    bytes h(32, 0);
    // Indicator 0x90 means that further headers follow and 0x91 marks the last one; count is the
    // number of entries up to the next header.
    h[0] = indicator;
    h[1] = platform;
    h[2] = count & 0xff;
    h[3] = count >> 8;
    return h;
}

bytes concatenated(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    // Unused slots are zero. The parts must not exceed 2048 bytes, since resize would cut off the
    // rest silently.
    out.resize(2048, 0);
    return out;
}

TEST_F(eltorito, sectioned_bios_and_efi) {
    ctx.opts.eltorito_sections = true;
    ctx.opts.publisher = "SECTIONS";
    entry("isolinux.bin").no_emulation = true;
    // The explicit load size gives the count 4, where the image itself, 19 sectors of 2048 bytes,
    // would give 76.
    ctx.opts.boot_entries.back().load_size = 4;
    add_image("isolinux.bin", 38912, 547);
    // The EFI entry is opened as no emulation without the test asking for it, which is why media
    // type 0 is expected; 1048576 / 512 gives the count 2048.
    start_efi_boot_entry(ctx.opts, "efi.img");
    add_image("efi.img", 1048576, 35);
    EXPECT_EQ(catalog(), concatenated({expected_validation("SECTIONS", 0),
                                       expected_entry(0x88, 0, 0, 0, 4, 547),
                                       expected_header(0x91, 0xEF, 1),
                                       expected_entry(0x88, 0, 0, 0, 2048, 35)}));
}

TEST_F(eltorito, sectioned_runs_of_platforms) {
    // x86 (default), x86, x86, efi, efi, ppc, efi: a header before each run
    // after the default entry; the last header is 0x91.
    ctx.opts.eltorito_sections = true;
    // The second and third entries share the default entry's platform and still need a header,
    // because only the first entry may stand without one. The final EFI entry gets a header of its
    // own: runs keep the option order and are not merged with an earlier run of the same platform.
    const uint8_t platforms[] = {0, 0, 0, 0xEF, 0xEF, 1, 0xEF};
    for (int i = 0; i < 7; ++i) {
        boot_entry_options& e = entry("b" + std::to_string(i));
        e.no_emulation = true;
        e.platform_id = platforms[i];
        add_image("b" + std::to_string(i), 2048, 100 + i);
    }
    // 2048 bytes: 4 sectors of 512 for every platform (the EFI count is the
    // image's 512-byte units, the same here).
    auto ent = [](int i) { return expected_entry(0x88, 0, 0, 0, 4, 100 + i); };
    EXPECT_EQ(catalog(), concatenated({expected_validation("", 0), ent(0),
                                       expected_header(0x90, 0, 2), ent(1), ent(2),
                                       expected_header(0x90, 0xEF, 2), ent(3), ent(4),
                                       expected_header(0x90, 1, 1), ent(5),
                                       expected_header(0x91, 0xEF, 1), ent(6)}));
}

TEST_F(eltorito, sectioned_single_and_efi_default) {
    // One entry: no header at all.  An EFI default entry names its platform
    // in the validation entry.
    ctx.opts.eltorito_sections = true;
    start_efi_boot_entry(ctx.opts, "efi.img");
    add_image("efi.img", 1474560, 20);
    EXPECT_EQ(catalog(), concatenated({expected_validation("", 0xEF), expected_entry(0x88, 0, 0, 0, 2880, 20)}));
    // The same entry with the classic options only keeps the classic bytes.
    ctx.opts.boot_entries.clear();
    ctx.opts.eltorito_sections = false;
    entry("efi.img").no_emulation = true;
    // Two entries are used so that a section header would have somewhere to appear; none may, and
    // the validation entry names platform 0.
    entry("efi.img").no_emulation = true;
    EXPECT_EQ(catalog(), concatenated({expected_validation(""), expected_entry(0x88, 0, 0, 0, 2880, 20),
                                       expected_entry(0x88, 0, 0, 0, 2880, 20)}));
}

TEST_F(eltorito, efi_sector_count_rules) {
    struct row {
        uint32_t size;
        uint32_t load_size;
        uint16_t count;
    } rows[] = {
        {1048576, 0, 2048},
        {1000, 0, 2},                  // 512-byte units, rounded up (not whole 2048-byte sectors)
        {512, 0, 1},
        {65535u * 512, 0, 65535},      // the largest count the field holds
        {65535u * 512 + 1, 0, 0},      // larger: 0, the firmware reads to the end of the medium
        {200u << 20, 0, 0},
        {200u << 20, 16, 16},          // -boot-load-size still wins
    };
    // EFI counts use 512-byte units without the 2048-byte rounding, so 1000 bytes give 2 and not
    // 4. A count beyond 65535 becomes 0, where the x86 rule stops at 0xFFFF.
    for (const row& r : rows) {
        boot_entry_options e;
        e.no_emulation = true;
        e.platform_id = PLATFORM_EFI;
        e.load_size = r.load_size;
        EXPECT_EQ(one_entry(e, boot_image_facts{"x", r.size, 77}), expected_entry(0x88, 0, 0, 0, r.count, 77))
            << r.size;
    }
    // Other platforms and the x86 rules stay as they are.
    boot_entry_options ppc;
    ppc.no_emulation = true;
    ppc.platform_id = PLATFORM_PPC;
    // The EFI rules hang on that platform alone: PPC rounds 1000 bytes to one 2048-byte sector,
    // giving 4, and caps the 200 MiB image at 0xFFFF.
    EXPECT_EQ(one_entry(ppc, boot_image_facts{"x", 1000, 5}), expected_entry(0x88, 0, 0, 0, 4, 5));
    EXPECT_EQ(one_entry(ppc, boot_image_facts{"x", 200u << 20, 5}), expected_entry(0x88, 0, 0, 0, 0xFFFF, 5));
    // An EFI floppy image is still a floppy.
    boot_entry_options floppy;
    floppy.platform_id = PLATFORM_EFI;
    EXPECT_EQ(one_entry(floppy, boot_image_facts{"x", 1474560, 5}), expected_entry(0x88, 2, 0, 0, 1, 5));
}

TEST_F(eltorito, sectioned_headers_count_toward_the_limit) {
    ctx.opts.eltorito_sections = true;
    add_image("b.img", 2048, 30);
    // Alternating platforms: every entry after the default one needs a
    // header, so 32 entries take 1 + 31 * 2 = 63 slots and fill the catalog.
    for (int i = 0; i < 32; ++i) {
        boot_entry_options& e = entry("b.img");
        e.no_emulation = true;
        e.platform_id = i % 2 ? PLATFORM_EFI : PLATFORM_X86;
    }
    // The plan leaves out the validation entry, so 63 planned slots plus that one make the full
    // 64.
    EXPECT_EQ(plan_catalog(ctx.opts.boot_entries, true).size(), 63u);
    bytes c = catalog();
    // The last pair takes slots 62 and 63. The header at 62 * 32 = 1984 carries 0x91 because no
    // other header follows it.
    EXPECT_EQ(bytes(c.begin() + 1984, c.begin() + 2016), expected_header(0x91, 0xEF, 1));
    EXPECT_EQ(bytes(c.begin() + 2016, c.end()), expected_entry(0x88, 0, 0, 0, 4, 30));
    // The new entry is x86 after an EFI one, so it would take two more slots, a header and the
    // entry itself.
    entry("b.img").no_emulation = true;
    const failure f = failure_of(catalog_result());
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "Too many El Torito boot entries\n");
}

TEST_F(eltorito, platform_ids) {
    // Names are accepted in either case as "efi" shows, and numbers with C prefixes, so 017 is
    // octal 15. The refused rows include forms that strtoul would accept, such as a sign, a
    // leading blank or trailing letters, and values beyond 255 or beyond the integer range.
    struct {
        const char* text;
        int id;   // -1: refused
    } rows[] = {{"x86", 0}, {"efi", 0xEF}, {"EFI", 0xEF}, {"ppc", 1}, {"mac", 2}, {"0", 0}, {"255", 255},
                {"0xef", 0xEF}, {"017", 15}, {"256", -1}, {"-1", -1}, {"", -1}, {" 1", -1}, {"1x", -1},
                {"arm", -1}, {"99999999999999999999", -1}};
    for (const auto& r : rows) {
        std::optional<uint8_t> got = parse_platform_id(r.text);
        if (r.id < 0) {
            EXPECT_FALSE(got.has_value()) << r.text;
        } else {
            // Comparing optionals makes a wrongly refused id a plain mismatch, without reading a
            // value that is not there.
            EXPECT_EQ(got, std::optional<uint8_t>(static_cast<uint8_t>(r.id))) << r.text;
        }
    }
}

TEST_F(eltorito, efi_boot_entries) {
    settings o;
    current_boot_entry(o).boot_image = "isolinux.bin";
    start_efi_boot_entry(o, "efi.img");
    current_boot_entry(o).not_bootable = true;   // further options change the EFI entry
    // After an EFI entry an image name must open a new entry; otherwise it would overwrite
    // efi.img. The new entry starts from the defaults, so its platform is x86 again.
    boot_image_entry(o).boot_image = "next.bin";  // an image name starts the next entry
    start_efi_boot_entry(o, "efi2.img");
    ASSERT_EQ(o.boot_entries.size(), 4u);
    EXPECT_EQ(o.boot_entries[1].boot_image, "efi.img");
    EXPECT_TRUE(o.boot_entries[1].not_bootable);
    EXPECT_EQ(o.boot_entries[2].boot_image, "next.bin");
    EXPECT_EQ(o.boot_entries[2].platform_id, PLATFORM_X86);
    EXPECT_EQ(o.boot_entries[3].boot_image, "efi2.img");
    EXPECT_EQ(o.boot_entries[3].platform_id, PLATFORM_EFI);
    // Without -efi-boot, an image name replaces the current entry's, as it always did.
    settings c;
    boot_image_entry(c).boot_image = "a";
    boot_image_entry(c).boot_image = "b";
    ASSERT_EQ(c.boot_entries.size(), 1u);
    EXPECT_EQ(c.boot_entries[0].boot_image, "b");
}

}  // namespace
}  // namespace talvane
