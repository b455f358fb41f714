// The exporter end to end without the rest of the program: stored runs and
// referenced files in the template, the description block, the .jigdo
// text, classification (minimum size, exclude and force patterns, base
// name, size and MD5), block boundaries, counts beyond 32 bits and failures
// to write.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "jigdo/jigdo_exporter.h"
#include "core/replaced_file.h"
#include "jigdo/jigdo_text.h"
#include "digest_helpers.h"
#include "template_reader.h"

using namespace talvane;
using namespace talvane::test;

namespace {

// Drives the exporter and the template writer on real files in a temporary directory, then reads
// the output back and compares it with bytes and digests worked out by the test. export_fixture
// writes an MD5 list, opens the exporter on it and feeds it; copy() and pass() append to the
// test's own image what the exporter should have counted, so the image digests must agree.
// finish() ends and commits the run before the template is parsed. Later tests call the template
// writer, the mapping rules and the pattern list directly.
class temp_dir {
public:
    temp_dir() {
        char tmpl[] = "/tmp/talvane-jigdo-XXXXXX";
        // mkdtemp fills in the X characters in place, so the array must be writable; the result
        // points into it and is copied into the string before the array goes away.
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name, const std::vector<uint8_t>& data) const {
        std::string p = path_ + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return p;
    }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Builds one list line: 32 digits, two blanks, the size right-aligned in 12 columns, two blanks
// and the name, which thus starts at column 48 counted from 0. A size of 5000 becomes 8 blanks and
// "5000".
std::string list_line(const std::vector<uint8_t>& data, const std::string& name) {
    char size[16];
    snprintf(size, sizeof size, "%12zu", data.size());
    return md5_hex(data) + "  " + size + "  " + name + "\n";
}

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

// An exporter over files in a temporary directory.
struct export_fixture {
    // Members are destroyed in reverse order, so the exporter goes first, then the lists it was
    // given pointers to, and the directory is removed last.
    temp_dir dir;
    jigdo_pattern_list exclude, force;
    std::vector<jigdo_mapping> mappings;
    std::unique_ptr<jigdo_exporter> exporter;

    // Fills in the settings, opens the output files and starts the run. The ASSERT below leaves
    // only this function when it fails, not the calling test.
    void make(const std::string& list_text, jigdo_compression c = jigdo_compression::gzip, int verbose = 0) {
        std::string list = dir.at("md5.list");
        std::ofstream(list, std::ios::binary) << list_text;
        jigdo_settings s;
        s.template_path = dir.at("out.template");
        s.jigdo_path = dir.at("out.jigdo");
        s.md5_list_path = list;
        s.image_name = "out.iso";
        s.compression = c;
        s.verbose = verbose;
        // The exporter gets the addresses of the fixture's own members, so the fixture must stay
        // where it is while the exporter lives.
        s.exclude = &exclude;
        s.force = &force;
        s.mappings = &mappings;
        exporter = std::make_unique<jigdo_exporter>(s);
        ASSERT_TRUE(exporter->create_files());
        EXPECT_TRUE(exporter->start().ok());
    }
    // What the file copier does with one host file: the image gets its
    // bytes padded to whole sectors.
    void copy(const std::string& path, std::vector<uint8_t>& image) {
        std::vector<uint8_t> data = file_bytes(path);
        // Rounds up to whole 2048-byte sectors: 5000 gives (5000 + 2047) / 2048 = 3 sectors, or
        // 6144 bytes, with 1144 zeros added. An exact multiple or an empty file gets none.
        data.resize((data.size() + 2047) / 2048 * 2048, 0);
        // The size is taken from the file again because data already includes the padding; the
        // exporter is told the true length.
        std::size_t size = file_bytes(path).size();
        // A matched file is reported by path and size alone, without its bytes; an unmatched one
        // is passed as padded data. The image below grows by the same bytes either way, so the
        // final digest shows whether the exporter counted the file and its padding correctly.
        if (exporter->match_file(path, size, 0).value()) {
            EXPECT_TRUE(exporter->file_listed(path, size).ok());
        } else {
            EXPECT_TRUE(exporter->pass_data(data.data(), data.size()).ok());
        }
        image.insert(image.end(), data.begin(), data.end());
    }
    // Nothing is padded here, so callers hand over whole sectors to keep the image aligned.
    void pass(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& image) {
        EXPECT_TRUE(exporter->pass_data(bytes.data(), bytes.size()).ok());
        image.insert(image.end(), bytes.begin(), bytes.end());
    }
    // The template is read from its final path, hence after the commit. A failed step is recorded
    // but does not stop the parsing, since EXPECT lets the function go on to return a value.
    read_template finish() {
        EXPECT_TRUE(exporter->finish().ok());
        EXPECT_TRUE(exporter->commit_files().ok());
        return parse_template(file_bytes(dir.at("out.template")));
    }
};

}  // namespace

TEST(JigdoExport, ImageWithoutMatchesIsOneStoredRun) {
    export_fixture f;
    f.make("");
    std::vector<uint8_t> image;
    f.pass(random_bytes(3 * 2048, 1), image);
    // A second call with zeros must extend the run begun by the first: the test expects one entry
    // of 8192 bytes and one block, not two of each.
    f.pass(std::vector<uint8_t>(2048, 0), image);
    read_template t = f.finish();
    EXPECT_EQ(t.header[0], "JigsawDownload template 1.1 VTX/1.18 ");
    EXPECT_EQ(t.header[2], "");
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0].tag, "DATA");
    EXPECT_EQ(t.stored, image);
    // The single stored run takes 7 bytes and the rest of the description 43, the same shares as
    // in the sum 31 + 2 * 7 + 43 of the next test.
    EXPECT_EQ(t.desc_length, 50u);
    EXPECT_EQ(t.desc_trailer, 50u);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0].type, 2);
    EXPECT_EQ(t.entries[0].length, image.size());
    EXPECT_EQ(t.entries[1].type, 5);
    EXPECT_EQ(t.entries[1].length, image.size());
    EXPECT_EQ(*hex_dump(t.entries[1].md5.data(), 16), md5_hex(image));
    EXPECT_EQ(t.entries[1].block, 1024u);

    std::vector<uint8_t> tbytes = file_bytes(f.dir.at("out.template"));
    uint8_t tmd5[16];
    // The .jigdo file gives this digest in base64 of the 16 raw bytes, so the hexadecimal text is
    // turned back into bytes first.
    parse_md5_hex(md5_hex(tbytes).c_str(), tmd5);
    // The whole file is compared, so order and spacing count too, including the blank before the
    // line end after Template-MD5Sum. The digest and size are those of the finished template, and
    // [Parts] is empty because no file matched.
    std::string expected =
        "# JigsawDownload\n"
        "# See http://atterer.org/jigdo/ for details about jigdo\n"
        "# Made by talvane, the ISO 9660 image builder (see its README)\n\n"
        "[Jigdo]\nVersion=1.1\nGenerator=VTX/1.18\n\n"
        "[Image]\nFilename=out.iso\n"
        "Template=http://localhost/" + f.dir.at("out.template") + "\n" +
        "Template-MD5Sum=" + *base64_dump(tmd5, 16) + " \n" +
        "# Template Hex MD5sum " + md5_hex(tbytes) + "\n" +
        "# Template size " + std::to_string(tbytes.size()) + " bytes\n" +
        "# Image Hex MD5Sum " + md5_hex(image) + "\n" +
        "# Image Hex SHA1Sum " + sha1_hex(image) + "\n" +
        "# Image size " + std::to_string(image.size()) + " bytes\n\n" +
        "[Parts]\n\n[Servers]\n";
    EXPECT_EQ(text_of(f.dir.at("out.jigdo")), expected);
}

TEST(JigdoExport, ReferencedFileAndThePaddingAfterIt) {
    export_fixture f;
    std::vector<uint8_t> content = random_bytes(5000, 2);
    std::string path = f.dir.file("file.bin", content);
    // The prefix is cut from the listed name and the label put before it: "/srv/pub/pool/file.bin"
    // becomes "Debian:/pool/file.bin" in [Parts].
    f.mappings.push_back({"Debian", "/srv/pub"});
    // The listed directory differs from that of the file on disk; the match rests on the base
    // name, the size and the MD5.
    f.make(list_line(content, "/srv/pub/pool/file.bin"), jigdo_compression::bzip2);
    std::vector<uint8_t> image;
    std::vector<uint8_t> head = random_bytes(2048, 3), tail = random_bytes(4096, 4);
    // The image is 2048 bytes of head, 5000 of file, 1144 of padding and 4096 of tail, 12288 in
    // all.
    f.pass(head, image);
    f.copy(path, image);
    f.pass(tail, image);
    read_template t = f.finish();
    ASSERT_EQ(t.entries.size(), 4u);
    EXPECT_EQ(t.entries[0].type, 2);
    EXPECT_EQ(t.entries[0].length, 2048u);
    EXPECT_EQ(t.entries[1].type, 6);   // the 31-byte entry
    EXPECT_EQ(t.entries[1].length, 5000u);
    // The rolling sum covers only the first 1024 bytes of the file, while the MD5 in the same
    // entry covers all 5000.
    EXPECT_EQ(t.entries[1].rsync, rsync64_sum(content.data(), 1024));
    EXPECT_EQ(*hex_dump(t.entries[1].md5.data(), 16), md5_hex(content));
    EXPECT_EQ(t.entries[2].type, 2);
    // The padding is not part of the referenced file, so it is stored, and it joins the tail in
    // one run of 5240 bytes instead of making an entry of its own.
    EXPECT_EQ(t.entries[2].length, 1144u + 4096u);
    EXPECT_EQ(t.desc_length, 31u + 2 * 7u + 43u);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0].tag, "BZIP");
    // The stored bytes: the head, then the 1144 zeros that end the file's
    // last sector, then the tail.
    std::vector<uint8_t> stored = head;
    stored.insert(stored.end(), 1144, 0);
    stored.insert(stored.end(), tail.begin(), tail.end());
    EXPECT_EQ(t.stored, stored);
    EXPECT_EQ(t.entries[3].length, image.size());
    EXPECT_EQ(*hex_dump(t.entries[3].md5.data(), 16), md5_hex(image));
    std::string jigdo = text_of(f.dir.at("out.jigdo"));
    uint8_t md5[16];
    parse_md5_hex(md5_hex(content).c_str(), md5);
    // The searched text runs from [Parts] to [Servers], so it also proves that this file is the
    // only part listed.
    EXPECT_NE(jigdo.find("[Parts]\n" + *base64_dump(md5, 16) + "=Debian:/pool/file.bin\n\n[Servers]\n"),
              std::string::npos)
        << jigdo;
    EXPECT_NE(jigdo.find("# Image Hex SHA1Sum " + sha1_hex(image) + "\n"), std::string::npos);
}

TEST(JigdoExport, Classification) {
    export_fixture f;
    // The sizes 1024 and 1023 lie on either side of the minimum size, which the fixture leaves at
    // its default.
    std::vector<uint8_t> big = random_bytes(4096, 5), exact = random_bytes(1024, 6), small = random_bytes(1023, 7);
    std::vector<uint8_t> other = random_bytes(4096, 8);
    std::string big_path = f.dir.file("big.bin", big);
    std::string exact_path = f.dir.file("exact.bin", exact);
    std::string small_path = f.dir.file("small.bin", small);
    std::string excluded_path = f.dir.file("skip-me.bin", big);
    std::string wrong_path = f.dir.file("wrong.bin", other);   // listed with another file's MD5
    std::string crlf_path = f.dir.file("crlf.bin", big);
    std::string list = list_line(big, "/m/big.bin") + list_line(exact, "/m/exact.bin") +
                       list_line(small, "/m/small.bin") + list_line(big, "/m/skip-me.bin") +
                       list_line(big, "/m/wrong.bin");
    std::string crlf = list_line(big, "/m/crlf.bin");
    // list_line ends in a line feed, so size() - 1 is the position just before it. The listed base
    // name becomes "crlf.bin" plus a carriage return and no longer equals the name on disk.
    crlf.insert(crlf.size() - 1, "\r");
    // Both patterns match skip-me.bin, so the message checked at the end shows which of the two is
    // reported.
    ASSERT_TRUE(f.exclude.add("skip"));
    ASSERT_TRUE(f.exclude.add("-me\\.bin$"));
    // A force pattern that matches none of the paths must not change any outcome.
    ASSERT_TRUE(f.force.add("nothing-matches-this"));
    // This fixture asks for verbose level 2, where the others keep 0, and the test reads the
    // reasons from stderr.
    f.make(list + crlf, jigdo_compression::gzip, 2);

    std::string mirror;
    uint8_t md5[16];
    // Only EXPECT is used until the capture ends, since a failed ASSERT would return with stderr
    // still redirected.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.exporter->classify(big_path, big.size(), 0, mirror, md5).value());
    EXPECT_EQ(mirror, "/m/big.bin");
    EXPECT_EQ(*hex_dump(md5, 16), md5_hex(big));
    EXPECT_TRUE(f.exporter->classify(exact_path, exact.size(), 0, mirror, md5).value());   // exactly the minimum
    EXPECT_FALSE(f.exporter->classify(small_path, small.size(), 0, mirror, md5).value());
    // Content, size and name are all in the list, so only the exclude patterns can refuse this
    // file.
    EXPECT_FALSE(f.exporter->classify(excluded_path, big.size(), 0, mirror, md5).value());
    // Size and base name fit an entry here; the MD5 alone differs. That gives false and no error,
    // as no force pattern covers the path.
    EXPECT_FALSE(f.exporter->classify(wrong_path, other.size(), 0, mirror, md5).value());
    EXPECT_FALSE(f.exporter->classify(crlf_path, big.size(), 0, mirror, md5).value());
    // Same content under a name the list does not hold.
    EXPECT_FALSE(f.exporter->classify(big_path + "x", big.size(), 0, mirror, md5).value());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Jigdo-ignoring file " + small_path + "; it's too small\n"), std::string::npos) << err;
    // The pattern given last is the one reported.
    EXPECT_NE(err.find("Jigdo-ignoring file " + excluded_path +
                       "; it's covered in the exclude list by \"-me\\.bin$\"\n"),
              std::string::npos)
        << err;
}

TEST(JigdoExport, ForcePatterns) {
    export_fixture f;
    std::vector<uint8_t> listed = random_bytes(4096, 9), other = random_bytes(4096, 10);
    std::string wrong = f.dir.file("pool/wrong.bin", {});
    mkdir(f.dir.at("pool").c_str(), 0755);
    wrong = f.dir.file("pool/wrong.bin", other);
    std::string excluded = f.dir.file("pool/excluded.bin", other);
    // Both force patterns match the path of wrong.bin, and the error text must name the one added
    // last.
    ASSERT_TRUE(f.force.add("p[o]ol"));
    ASSERT_TRUE(f.force.add("pool/.*\\.bin"));
    ASSERT_TRUE(f.exclude.add("excluded"));
    // The list has wrong.bin with the right size of 4096 but the digest of other content, so the
    // lookup by name and size succeeds and the MD5 comparison fails.
    f.make(list_line(listed, "/m/wrong.bin"));
    std::string mirror;
    uint8_t md5[16];
    // The exclude list wins over the force patterns.
    EXPECT_FALSE(f.exporter->classify(excluded, other.size(), 0, mirror, md5).value());
    // For a path under a force pattern a failed match is an error that ends the run, not a plain
    // false.
    const result<bool> forced = f.exporter->classify(wrong, other.size(), 0, mirror, md5);
    ASSERT_FALSE(forced.ok());
    // Only the low byte of the status is compared, here and in the other failure checks.
    EXPECT_EQ(forced.error().status & 0xff, 1);
    EXPECT_EQ(forced.error().text,
              "File " + wrong + " should have matched an MD5 entry, but didn't! (Rule 'pool/.*\\.bin')\n");
}

TEST(JigdoExport, FileDataFromAnOffset) {
    export_fixture f;
    std::vector<uint8_t> whole = random_bytes(8192, 11);
    std::vector<uint8_t> part(whole.begin() + 2048, whole.end());
    std::string path = f.dir.file("forked.bin", whole);
    // The list describes only the part from byte 2048 on, 6144 bytes, so a match proves that the
    // digest was taken from that offset and not from the start of the file.
    f.make(list_line(part, "/m/forked.bin"));
    std::vector<uint8_t> image;
    ASSERT_TRUE(f.exporter->match_file(path, part.size(), 2048).value());
    EXPECT_TRUE(f.exporter->file_listed(path, part.size()).ok());
    image = part;
    read_template t = f.finish();
    // The 6144 bytes fill three sectors exactly, so no stored run for padding stands between the
    // file's entry and the image's.
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0].type, 6);
    EXPECT_EQ(*hex_dump(t.entries[1].md5.data(), 16), md5_hex(image));
}

TEST(JigdoExport, AddMatchWithoutClassificationReadsTheFile) {
    export_fixture f;
    std::vector<uint8_t> content = random_bytes(3000, 12);
    std::string path = f.dir.file("direct.bin", content);
    f.make("");
    uint8_t md5[16];
    parse_md5_hex(md5_hex(content).c_str(), md5);
    // No match_file call comes first, so the rolling sum and the image digest must come from
    // reading the file here. The 3000 bytes are followed by 1096 zeros, up to 4096.
    EXPECT_TRUE(f.exporter->add_match(path, "/m/direct.bin", 2048, content.size(), md5).ok());
    read_template t = f.finish();
    std::vector<uint8_t> image = content;
    image.resize(4096, 0);
    ASSERT_EQ(t.entries.size(), 3u);
    EXPECT_EQ(t.entries[0].type, 6);
    EXPECT_EQ(t.entries[0].rsync, rsync64_sum(content.data(), 1024));
    EXPECT_EQ(t.entries[1].length, 1096u);
    EXPECT_EQ(*hex_dump(t.entries[2].md5.data(), 16), md5_hex(image));
    // The two failing calls come after the template has been parsed, so they cannot disturb the
    // entries checked above.
    const result<> missing = f.exporter->add_match(f.dir.at("missing"), "x", 2048, 10, md5);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status & 0xff, 1);
    EXPECT_EQ(missing.error().text, "cannot open '" + f.dir.at("missing") + "': No such file or directory\n");
    // One byte more than the 3000 in the file, so the data ends before the requested size is
    // reached.
    const result<> short_file = f.exporter->add_match(path, "x", 2048, 3001, md5);
    ASSERT_FALSE(short_file.ok());
    EXPECT_EQ(short_file.error().status & 0xff, 1);
    EXPECT_EQ(short_file.error().text, "cannot read from '" + path + "'\n");
}

TEST(JigdoTemplate, BlockBoundaries) {
    temp_dir dir;
    jigdo_output out("jigdo template file");
    ASSERT_TRUE(out.create(dir.at("t")));
    auto sums = checksum_set_new(1, "template");
    jigdo_template t(out, jigdo_compression::gzip, *sums);
    const std::size_t cap = t.capacity();
    EXPECT_EQ(cap, 1048576u);
    // Two and a half buffers, 2621440 bytes; the half makes the next write meet a partly filled
    // buffer.
    std::vector<uint8_t> data = random_bytes(cap * 5 / 2, 13);
    EXPECT_TRUE(t.write_header().ok());
    // A write larger than the buffer, into an empty buffer: whole pieces go
    // straight out, the rest waits; no block without data comes first.
    EXPECT_TRUE(t.buffer_add(data.data(), data.size()).ok());
    // Bytes that overflow a partly filled buffer push it out first.
    EXPECT_TRUE(t.buffer_add(data.data(), cap).ok());
    EXPECT_TRUE(t.buffer_add(data.data(), 10).ok());
    // A call with no bytes is the flush: the 10 waiting bytes leave as a short block.
    EXPECT_TRUE(t.buffer_add(nullptr, 0).ok());
    // The last block is written even when nothing waits.
    EXPECT_TRUE(t.buffer_add(nullptr, 0).ok());
    uint8_t md5[16] = {};
    // The description follows the last data block. Its image size and digest are zeros, as this
    // test looks only at the blocks.
    EXPECT_TRUE(t.write_description(0, md5).ok());
    EXPECT_TRUE(out.close().ok());
    EXPECT_TRUE(out.commit().ok());
    read_template r = parse_template(file_bytes(dir.at("t")));
    std::vector<uint64_t> lengths;
    for (const read_block& b : r.blocks) lengths.push_back(b.data_length);
    // The first write gives two full blocks and leaves half a buffer, which the second write
    // pushes out ahead of its own full block. Then come the 10 bytes and the empty last block.
    EXPECT_EQ(lengths, (std::vector<uint64_t>{cap, cap, cap / 2, cap, 10, 0}));
    EXPECT_EQ(r.blocks.back().block_length, 16u);
    std::vector<uint8_t> want = data;
    want.insert(want.end(), data.begin(), data.begin() + cap);
    want.insert(want.end(), data.begin(), data.begin() + 10);
    EXPECT_EQ(r.stored, want);
    // The writer's own count must include the header and the description, not just the data
    // blocks.
    EXPECT_EQ(t.bytes(), file_bytes(dir.at("t")).size());

    jigdo_output out2("jigdo template file");
    ASSERT_TRUE(out2.create(dir.at("b")));
    jigdo_template b(out2, jigdo_compression::bzip2, *sums);
    // The buffer size depends on the compression: 900 * 1024 bytes for bzip2 against 1024 * 1024
    // for gzip.
    EXPECT_EQ(b.capacity(), 921600u);
}

TEST(JigdoTemplate, CountsBeyondThirtyTwoBits) {
    temp_dir dir;
    jigdo_output out("jigdo template file");
    ASSERT_TRUE(out.create(dir.at("t")));
    auto sums = checksum_set_new(1, "template");
    jigdo_template t(out, jigdo_compression::gzip, *sums);
    EXPECT_TRUE(t.write_header().ok());
    EXPECT_TRUE(t.buffer_add(nullptr, 0).ok());
    const uint64_t run = 5ULL << 30;   // a 5 GiB stored run, given in pieces
    // extend_stored_run takes a count and no data, so no gigabytes are written. The five calls
    // must add up to one entry; a 32-bit count would wrap 5 GiB to 1 GiB.
    for (int i = 0; i < 5; ++i) t.extend_stored_run(1ULL << 30);
    uint8_t md5[16] = {1, 2, 3};
    t.add_referenced_file(md5, 3ULL << 31, 42, "/m/huge.img");
    // 5 GiB and 6 GiB make 11 GiB, or 11811160064 bytes; each of the three lengths is above
    // 4294967295.
    const uint64_t image = run + (3ULL << 31);
    EXPECT_TRUE(t.write_description(image, md5).ok());
    EXPECT_TRUE(out.close().ok());
    EXPECT_TRUE(out.commit().ok());
    read_template r = parse_template(file_bytes(dir.at("t")));
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].length, run);
    EXPECT_EQ(r.entries[1].length, 3ULL << 31);
    EXPECT_EQ(r.entries[1].rsync, 42u);
    EXPECT_EQ(r.entries[2].length, image);

    jigdo_description d{};
    d.image_bytes = image;
    d.template_bytes = 6ULL << 30;
    std::string text = jigdo_file_text(d, t.entries(), {}).value();
    EXPECT_NE(text.find("# Image size " + std::to_string(image) + " bytes\n\n"), std::string::npos);
    EXPECT_NE(text.find("# Template size " + std::to_string(6ULL << 30) + " bytes\n"), std::string::npos);
}

namespace {

// Runs `body` with files limited to `limit` bytes: a write past it fails
// (EFBIG) the way a full disk fails one.  The limit and the signal's
// disposition are restored after it; its result is returned.
template <class F>
auto with_file_size_limit(rlim_t limit, F body) {
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ kills the process; when it is ignored, the write returns with EFBIG
    // instead.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    struct rlimit r = {limit, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &r);
    // An early return in the body leaves only the lambda, so the limit and the handler are still
    // restored. The limit holds for the whole process, so the body should write nothing but the
    // output under test.
    auto outcome = body();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    return outcome;
}

}  // namespace

TEST(JigdoExport, WriteFailuresEndTheRun) {
    temp_dir dir;
    jigdo_settings s;
    s.template_path = dir.at("x.template");
    s.jigdo_path = dir.at("x.jigdo");
    s.image_name = "x.iso";
    s.verbose = 0;
    // Random bytes hardly compress, so 4 MiB of them stay far above the 1 MiB limit even after
    // gzip.
    std::vector<uint8_t> data = random_bytes(4 << 20, 14);
    // The template: its data blocks no longer fit.
    {
        jigdo_exporter e(s);
        ASSERT_TRUE(e.create_files());
        const result<> written = with_file_size_limit(1 << 20, [&]() -> result<> {
            TALVANE_TRY(e.start());
            TALVANE_TRY(e.pass_data(data.data(), data.size()));
            return e.finish();
        });
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().status & 0xff, 1);
        EXPECT_EQ(written.error().text, "cannot write jigdo template file '" + s.template_path + "': File too large\n");
        // The failed run leaves no .jigdo file behind.
        EXPECT_NE(access(s.jigdo_path.c_str(), F_OK), 0);
    }
    // Checked again once the exporter is gone, since its destructor could still touch the files;
    // the count of pending files is read only at this point.
    EXPECT_NE(access(s.jigdo_path.c_str(), F_OK), 0);
    EXPECT_EQ(pending_replaced_files(), 0);

    // The .jigdo file: the template fits, its parts do not.
    std::vector<uint8_t> content = random_bytes(2048, 15);
    std::string file = dir.file("f.bin", content);
    std::string list;
    // Each name has 8 + 200 + 6 = 214 characters, so 400 parts need over 85600 bytes in the .jigdo
    // file, above the limit of 60000. In the template the same files take 31 bytes each, 12400 in
    // all.
    for (int i = 0; i < 2000; ++i) list += list_line(content, "/mirror/" + std::string(200, 'n') + "/f.bin");
    // At 263 bytes a line the list is itself larger than 60000 bytes, so it has to be written
    // before the limit is set.
    std::ofstream(dir.at("md5.list")) << list;
    s.md5_list_path = dir.at("md5.list");
    {
        jigdo_exporter e(s);
        ASSERT_TRUE(e.create_files());
        const result<> written = with_file_size_limit(60000, [&]() -> result<> {
            TALVANE_TRY(e.start());
            for (int i = 0; i < 400; ++i) {
                // The content is exactly one sector, so no padding is stored between the files and
                // the template stays small.
                result<bool> listed = e.match_file(file, content.size(), 0);
                if (!listed) return std::move(listed).error();
                if (*listed) TALVANE_TRY(e.file_listed(file, content.size()));
            }
            return e.finish();
        });
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().status & 0xff, 1);
        EXPECT_EQ(written.error().text, "cannot write jigdo file '" + s.jigdo_path + "': File too large\n");
        EXPECT_NE(access(s.jigdo_path.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(s.jigdo_path.c_str(), F_OK), 0);
    EXPECT_EQ(pending_replaced_files(), 0);

    // The directory does not exist, so the failure already shows in create_files, before any data
    // is passed.
    s.jigdo_path = dir.at("missing/x.jigdo");
    jigdo_exporter e(s);
    EXPECT_FALSE(e.create_files());
}

TEST(JigdoRules, Mappings) {
    // The label ends at the first "=" and the prefix starts after the last one, so the middle "b"
    // is dropped.
    auto m = parse_jigdo_mapping("a=b=c");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->label, "a");
    EXPECT_EQ(m->prefix, "c");
    // Both the label and the prefix must be non-empty, and the "=" must be there.
    for (const char* bad : {"=x", "x=", "x", "", "="}) EXPECT_FALSE(parse_jigdo_mapping(bad)) << bad;
    // "/srv/pub/x/y.bin" fits both prefixes and gets L, which is the first and also the longer
    // one. "/sr" is shorter than either prefix and stays unchanged, as does a name under no
    // prefix.
    std::vector<jigdo_mapping> maps = {{"L", "/srv/pub"}, {"M", "/srv"}};
    EXPECT_EQ(jigdo_listed_name(maps, "/srv/pub/x/y.bin"), "L:/x/y.bin");
    EXPECT_EQ(jigdo_listed_name(maps, "/srv/other/y.bin"), "M:/other/y.bin");
    EXPECT_EQ(jigdo_listed_name(maps, "/elsewhere/y.bin"), "/elsewhere/y.bin");
    EXPECT_EQ(jigdo_listed_name(maps, "/sr"), "/sr");
}

TEST(JigdoRules, BasicRegularExpressions) {
    jigdo_pattern_list list;
    ASSERT_TRUE(list.add("a+b"));        // basic syntax: "+" is an ordinary character
    ASSERT_TRUE(list.add("^/pool/"));
    EXPECT_TRUE(list.first_match("/x/a+b/c"));
    // As a repetition "a+b" would match "aab"; as plain text it does not.
    EXPECT_FALSE(list.first_match("/x/aab/c"));
    EXPECT_EQ(list.first_match("/pool/a+b")->text(), "^/pool/");   // the last given first
    EXPECT_FALSE(list.add("a\\{1"));     // does not compile
    // A range whose end comes before its start is refused when the pattern is added, not later at
    // matching.
    EXPECT_FALSE(list.add("[z-a]"));
}
