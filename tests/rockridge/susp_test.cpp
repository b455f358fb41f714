// Byte-level tests of the SUSP areas built for single entries, and of the
// post-layout fix-ups of link counts and relocation links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "core/failure.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/links.h"
#include "rockridge/susp.h"
#include "core/encoding.h"
#include "rockridge/rockridge_state.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using bytes = std::vector<uint8_t>;

// One decoded entry. Since data keeps the header, bytes 0 to 3 are signature, length and version,
// and the payload starts at index 4, which is the flag byte of an RR, NM or SL entry.
struct susp_entry {
    std::string sig;
    bytes data;   // the whole entry, header included
    size_t offset;
};

// Reads an area the way a reader does: entries in sequence; the data of a CE
// follows the CE itself.  Checks the continuation chain on the way.
std::vector<susp_entry> decode(const file_node& e, bool xa = false) {
    // Walks the finished area of an entry and reports chain errors through non-fatal expectations,
    // so a broken area still yields the entries read so far. For the 200-character name below, the
    // first CE ends at 184 and announces 121 bytes, which moves the expected end to 184 + 121 =
    // 305, the total length.
    std::vector<susp_entry> out;
    const bytes a(e.rr_area.data(), e.rr_area.data() + e.rr_area.size());
    EXPECT_EQ(a.size(), e.rr_total_length);
    // The XA record has no signature and length header, so it has to be stepped over by its fixed
    // size before entries can be read.
    size_t pos = xa ? SUSP_XA_SIZE : 0;
    size_t area_end = e.rr_area_length;   // end of the part being read
    bool first_ce = true;
    while (pos < a.size()) {
        EXPECT_LE(pos + 4, a.size());
        // Expectations do not stop the function. This break and the one below keep the reads
        // inside the buffer, and a length under 4 could otherwise leave the walk standing still.
        if (pos + 4 > a.size()) break;
        susp_entry s;
        s.sig = std::string(reinterpret_cast<const char*>(&a[pos]), 2);
        uint8_t len = a[pos + 2];
        EXPECT_GE(len, 4) << "at " << pos;
        if (len < 4 || pos + len > a.size()) {
            ADD_FAILURE() << "bad entry at " << pos;
            break;
        }
        s.data.assign(a.begin() + pos, a.begin() + pos + len);
        s.offset = pos;
        pos += len;
        // The CE of the root "." points at the extension record, which lies outside this area.
        // There the total equals the record part, so the last condition keeps that CE from being
        // followed.
        if (s.sig == "CE" && pos <= area_end && a.size() > e.rr_area_length) {
            // a continuation CE ends the part it lies in
            EXPECT_EQ(pos, area_end) << "CE not at the end of its area";
            // A CE holds sector, offset and length as 8-byte both-endian numbers at 4, 12 and 20,
            // so the two halves of the length are at 20 and 24.
            uint32_t l = get_32_le(&s.data[20]);
            EXPECT_EQ(l, get_32_be(&s.data[24]));
            EXPECT_LE(l, 2040u);
            // rr_area_length counts just the bytes stored in the directory record, so the first CE
            // has to end exactly there. Later ones end a continuation part instead.
            if (first_ce) {
                EXPECT_EQ(pos, e.rr_area_length);
            }
            first_ce = false;
            // In memory the continued bytes follow the CE directly, so the next part runs from
            // here for the announced length.
            area_end = pos + l;
        }
        out.push_back(std::move(s));
    }
    // With no continuation, area_end is still rr_area_length and this demands that both lengths
    // agree. With a chain, the last announced length has to reach the final byte.
    EXPECT_EQ(area_end, a.size()) << "continuation lengths do not cover the area";
    return out;
}

// Gives the order of entries as one string such as "RR NM PX TF", so that a test can check
// presence, absence and order in a single comparison.
std::string signatures(const std::vector<susp_entry>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e.sig;
    return s;
}

// Joins the name pieces, which start at byte 5 behind the flag byte. cont starts as true so that
// the first NM is accepted; it also means that an area without an NM fails the last expectation.
std::string nm_name(const std::vector<susp_entry>& v) {
    std::string n;
    bool cont = true;
    for (const auto& e : v)
        if (e.sig == "NM") {
            EXPECT_TRUE(cont) << "NM after a final piece";
            n.append(e.data.begin() + 5, e.data.end());
            cont = e.data[4] & 1;
        }
    EXPECT_FALSE(cont) << "last NM has the continue flag";
    return n;
}

// The link target as the Linux kernel assembles it from SL entries.
std::string sl_target(const std::vector<susp_entry>& v) {
    // Walks the components, each a flag byte, a length byte and its text. For "../x" the entry is
    // 10 bytes long: p goes 5, 7, 10, giving "..", then "/" because a component is left, then "x".
    std::string out;
    for (const auto& e : v) {
        if (e.sig != "SL") continue;
        EXPECT_LE(e.data.size(), 255u);
        bool entry_continues = e.data[4] & 1;
        size_t p = 5;
        while (p + 2 <= e.data.size()) {
            bool rootflag = false;
            uint8_t flags = e.data[p], len = e.data[p + 1];
            // Bit 0 says that the component goes on in the next one. It is masked out here because
            // it affects the separator, not the kind of component.
            switch (flags & ~1) {
                case 0: out.append(e.data.begin() + p + 2, e.data.begin() + p + 2 + len); break;
                case 2: out += "."; break;
                case 4: out += ".."; break;
                case 8: out += "/"; rootflag = true; break;
                default: ADD_FAILURE() << "component flag " << int(flags);
            }
            p += 2 + len;
            // No room for another two-byte component header means that this was the last component
            // of the entry.
            bool last = p + 2 > e.data.size();
            if (last) {
                // At the end of an entry a separator is due if another SL follows and the
                // component is complete. A split component must be joined without one, and a root
                // component has already supplied its slash.
                if (!rootflag && entry_continues && !(flags & 1)) out += "/";
                break;
            }
            if (!rootflag && !(flags & 1)) out += "/";
        }
        EXPECT_EQ(p, e.data.size()) << "component overruns the SL entry";
    }
    return out;
}

// The link target as libarchive assembles it: components of one SL entry
// are joined by "/", consecutive SL entries are simply concatenated.
std::string sl_target_concatenating(const std::vector<susp_entry>& v) {
    // Differs from sl_target at entry boundaries: the separator is reset for each SL, so nothing
    // is put between two entries. Both readers agree when an entry that continues ends inside a
    // component.
    std::string out;
    for (const auto& e : v) {
        if (e.sig != "SL") continue;
        const char* separator = "";
        for (size_t p = 5; p + 2 <= e.data.size(); p += 2 + e.data[p + 1]) {
            uint8_t flags = e.data[p], len = e.data[p + 1];
            out += separator;
            separator = "/";
            switch (flags) {
                case 0: out.append(e.data.begin() + p + 2, e.data.begin() + p + 2 + len); break;
                // A continued component clears the separator, so its next piece is attached
                // directly.
                case 1: out.append(e.data.begin() + p + 2, e.data.begin() + p + 2 + len); separator = ""; break;
                case 2: out += "."; break;
                case 4: out += ".."; break;
                case 8: out += "/"; separator = ""; break;
            }
        }
    }
    return out;
}

// Returns the first match or null. The pointer refers into v, so when v is a temporary the data
// must be copied or the pointer compared within the same expression.
const susp_entry* find(const std::vector<susp_entry>& v, const char* sig) {
    for (const auto& e : v)
        if (e.sig == sig) return &e;
    return nullptr;
}

class SuspTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.opts.rock_ridge = 1;
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // rather than a literal.
        char tmpl[] = "/tmp/talvane-rr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // The values are distinct so that swapped fields show up. 1234 is 0x04D2 and 5678 is 0x162E,
    // the byte pairs expected in the XA record, and the three times differ so that their order in
    // TF can be checked.
    static struct stat attrs(mode_t mode, nlink_t links = 1) {
        struct stat st {};
        st.st_mode = mode;
        st.st_nlink = links;
        st.st_uid = 1234;
        st.st_gid = 5678;
        st.st_mtime = 1000000000;
        st.st_atime = 1100000000;
        st.st_ctime = 1200000000;
        return st;
    }

    // The identifier length decides how much of the directory record is already used. The default
    // of 12 gives 33 + 12 = 45, padded to an even 46.
    file_node* entry(const std::string& name, int iso_name_length = 12) {
        file_node* e = ctx.tree.new_file();
        e->name = name;
        e->isorec.name_len[0] = static_cast<uint8_t>(iso_name_length);
        return e;
    }

    // The target is stored as text and need not exist, which allows targets such as "//" or a
    // 1000-byte component.
    std::string make_link(const std::string& name, const std::string& target) {
        std::string p = dir + "/" + name;
        EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
        return p;
    }

    std::vector<susp_entry> link_area(const std::string& target, file_node** out = nullptr) {
        std::string p = make_link("l" + std::to_string(counter++), target);
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        file_node* e = entry("link");
        set_32_both(e->isorec.size, 99);
        EXPECT_TRUE(build_susp_area(ctx, p, "link", *e, st, 0).ok());
        EXPECT_EQ(get_32_both(e->isorec.size), 0u);
        if (out) *out = e;
        return decode(*e);
    }

    test_context ctx;
    std::string dir;
    int counter = 0;
};

// Gives the 8-byte form used for numbers in these entries: little-endian first, then big-endian.
bytes both32(uint32_t v) {
    bytes b(8);
    set_32_both(b.data(), v);
    return b;
}

// Neither overload checks bounds; off + n must lie within the source.
bytes slice(const bytes& b, size_t off, size_t n) { return bytes(b.begin() + off, b.begin() + off + n); }
bytes slice(const susp_area& a, size_t off, size_t n) { return bytes(a.data() + off, a.data() + off + n); }

TEST_F(SuspTest, RootDotCarriesSpRrPxTfAndTheExtensionCe) {
    file_node* dot = entry(".", 1);
    struct stat st = attrs(S_IFDIR | 0755, 3);
    int total = build_susp_area(ctx, "", ".", *dot, st, SUSP_SP | SUSP_ER_CE).value();
    ASSERT_EQ(total, 7 + 5 + 36 + 26 + 28);
    EXPECT_EQ(dot->rr_area_length, 102u);
    EXPECT_EQ(dot->isorec.length[0], 34);
    const bytes a(dot->rr_area.data(), dot->rr_area.data() + dot->rr_area.size());
    EXPECT_EQ(slice(a, 0, 7), (bytes{'S', 'P', 7, 1, 0xBE, 0xEF, 0}));
    EXPECT_EQ(slice(a, 7, 5), (bytes{'R', 'R', 5, 1, 0x81}));
    EXPECT_EQ(slice(a, 12, 4), (bytes{'P', 'X', 36, 1}));
    EXPECT_EQ(slice(a, 16, 8), both32(S_IFDIR | 0755));
    EXPECT_EQ(slice(a, 24, 8), both32(3));
    EXPECT_EQ(slice(a, 32, 8), both32(1234));
    EXPECT_EQ(slice(a, 40, 8), both32(5678));
    EXPECT_EQ(slice(a, 48, 5), (bytes{'T', 'F', 26, 1, 0x0E}));
    bytes date(7);
    iso_record_date(date.data(), 1000000000, date_zone::local);
    EXPECT_EQ(slice(a, 53, 7), date);
    iso_record_date(date.data(), 1100000000, date_zone::local);
    EXPECT_EQ(slice(a, 60, 7), date);
    iso_record_date(date.data(), 1200000000, date_zone::local);
    EXPECT_EQ(slice(a, 67, 7), date);
    EXPECT_EQ(slice(a, 74, 4), (bytes{'C', 'E', 28, 1}));
    EXPECT_EQ(slice(a, 78, 24), bytes(24, 0));

    // The extension record's sector and length go into that CE.
    dir_node* root = ctx.tree.new_dir();
    root->entries = dot;
    ctx.tree.image_root = root;
    int length = build_extension_record(ctx, RRIP_IDENTIFIER, RRIP_DESCRIPTOR, RRIP_SOURCE).value();
    EXPECT_EQ(length, 237);
    point_root_at_extension_record(ctx, 4711);
    EXPECT_EQ(slice(dot->rr_area, 78, 8), both32(4711));
    EXPECT_EQ(slice(dot->rr_area, 86, 8), both32(0));
    EXPECT_EQ(slice(dot->rr_area, 94, 8), both32(237));
}

TEST_F(SuspTest, ExtensionRecordSector) {
    int length = build_extension_record(ctx, RRIP_IDENTIFIER, RRIP_DESCRIPTOR, RRIP_SOURCE).value();
    const bytes& s = ctx.state<rockridge_state>().extension_record;
    ASSERT_EQ(s.size(), 2048u);
    EXPECT_EQ(slice(s, 0, 8), (bytes{'E', 'R', 237, 1, 10, 84, 135, 1}));
    std::string text(s.begin() + 8, s.begin() + length);
    EXPECT_EQ(text, std::string("RRIP_1991A") +
                        "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS" +
                        "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN "
                        "PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.");
    EXPECT_EQ(bytes(s.begin() + length, s.end()), bytes(2048 - length, 0));
}

TEST_F(SuspTest, ExtensionRecordTooLongFails) {
    const result<int> r = build_extension_record(ctx, "X", std::string(2100, 'D'), "S");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Extension record too long\n");
}

TEST_F(SuspTest, XaRecordComesFirstAndSpSkipsIt) {
    ctx.opts.xa = 1;
    file_node* dot = entry(".", 1);
    struct stat st = attrs(S_IFDIR | 0751, 2);
    EXPECT_TRUE(build_susp_area(ctx, "", ".", *dot, st, SUSP_SP | SUSP_ER_CE).ok());
    const bytes a(dot->rr_area.data(), dot->rr_area.data() + dot->rr_area.size());
    // gid, uid, attributes (owner r+x, group r+x, others x, form 1, directory)
    EXPECT_EQ(slice(a, 0, 14), (bytes{0x16, 0x2E, 0x04, 0xD2, 0x8C, 0x55, 'X', 'A', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(a, 14, 7), (bytes{'S', 'P', 7, 1, 0xBE, 0xEF, 14}));
    EXPECT_EQ(signatures(decode(*dot, true)), "SP RR PX TF CE");
    // the walk that fixes link counts skips the XA record
    ASSERT_NE(find_susp_entry(*dot, 'P', 'X'), nullptr);
    EXPECT_EQ(find_susp_entry(*dot, 'P', 'X') - dot->rr_area.data(), 14 + 7 + 5);
}

TEST_F(SuspTest, XaWithoutRockRidgeIsTheXaRecordAlone) {
    ctx.opts.xa = 1;
    ctx.opts.rock_ridge = 0;
    file_node* f = entry("file");
    struct stat st = attrs(S_IFREG | 0600);
    EXPECT_EQ(build_susp_area(ctx, "", "file", *f, st, 0).value(), 14);
    EXPECT_EQ(slice(f->rr_area, 4, 2), (bytes{0x08, 0x01}));
}

// A record already full with its longest name and the XA record has no room
// left for the CE that would lead on: the area cannot be built.
TEST_F(SuspTest, NoRoomForTheFirstContinuationFails) {
    ctx.opts.xa = 1;
    file_node* f = entry("file", 207);
    testing::internal::CaptureStderr();
    const result<int> r = build_susp_area(ctx, "", "file", *f, attrs(S_IFREG | 0644), 0);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status & 0xff, 255);
    EXPECT_EQ(r.error().text, program_name() + ": Aborting.\n");
    // What comes before the failure is printed where it was found.
    EXPECT_NE(printed.find("Panic: no space, cannot add RR CE entry (28 bytes mising) for file line"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Send  bug report to the maintainer.\n"), std::string::npos) << printed;
}

TEST_F(SuspTest, HiddenEntryGetsNoArea) {
    file_node* f = entry("file");
    f->flags |= HIDE_ISO;
    struct stat st = attrs(S_IFREG | 0644);
    EXPECT_EQ(build_susp_area(ctx, "", "file", *f, st, 0).value(), 0);
    EXPECT_TRUE(f->rr_area.empty());
    EXPECT_EQ(f->rr_area_length, 0u);
}

TEST_F(SuspTest, PlainFileAndBaseLength) {
    file_node* f = entry("a/b", 9);   // odd identifier: 33 + 9 = 42
    struct stat st = attrs(S_IFREG | 04755, 2);
    EXPECT_TRUE(build_susp_area(ctx, "", "a/b", *f, st, 0).ok());
    EXPECT_EQ(f->isorec.length[0], 42);
    auto v = decode(*f);
    EXPECT_EQ(signatures(v), "RR NM PX TF");
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_NM | RR_FLAG_TF);
    EXPECT_EQ(find(v, "NM")->data, (bytes{'N', 'M', 8, 1, 0, 'a', '_', 'b'}));
    EXPECT_EQ(slice(find(v, "PX")->data, 4, 8), both32(S_IFREG | 04755));
    file_node* g = entry("x", 10);   // 33 + 10 = 43 -> 44
    EXPECT_TRUE(build_susp_area(ctx, "", "x", *g, st, 0).ok());
    EXPECT_EQ(g->isorec.length[0], 44);
}

TEST_F(SuspTest, DevicesGetPnAndDotsNoNm) {
    struct stat st = attrs(S_IFBLK | 0660);
    st.st_rdev = makedev(8, 17);
    file_node* f = entry("sdb1");
    EXPECT_TRUE(build_susp_area(ctx, "", "sdb1", *f, st, 0).ok());
    auto v = decode(*f);
    EXPECT_EQ(signatures(v), "RR NM PX PN TF");
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_PN | RR_FLAG_NM | RR_FLAG_TF);
    bytes pn = find(v, "PN")->data;
    EXPECT_EQ(slice(pn, 0, 4), (bytes{'P', 'N', 20, 1}));
    EXPECT_EQ(slice(pn, 4, 8), both32(8));
    EXPECT_EQ(slice(pn, 12, 8), both32(17));

    // device numbers above 255 survive
    st = attrs(S_IFCHR | 0600);
    st.st_rdev = makedev(259, 300);
    EXPECT_TRUE(build_susp_area(ctx, "", "big", *f, st, 0).ok());
    pn = find(decode(*f), "PN")->data;
    EXPECT_EQ(slice(pn, 4, 8), both32(259));
    EXPECT_EQ(slice(pn, 12, 8), both32(300));

    for (const char* d : {".", ".."}) {
        file_node* e = entry(d, 1);
        EXPECT_TRUE(build_susp_area(ctx, "", d, *e, attrs(S_IFDIR | 0755, 2), 0).ok());
        EXPECT_EQ(signatures(decode(*e)), "RR PX TF") << d;
        EXPECT_EQ(e->isorec.length[0], 34);
    }
}

TEST_F(SuspTest, RelocationEntries) {
    struct stat st = attrs(S_IFDIR | 0755, 2);
    file_node* moved = entry("deep");
    EXPECT_TRUE(build_susp_area(ctx, "", "deep", *moved, st, SUSP_RE).ok());
    auto v = decode(*moved);
    EXPECT_EQ(signatures(v), "RR NM PX TF RE");
    EXPECT_EQ(find(v, "RE")->data, (bytes{'R', 'E', 4, 1}));
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_NM | RR_FLAG_TF | RR_FLAG_RE);

    file_node* dotdot = entry("..", 1);
    EXPECT_TRUE(build_susp_area(ctx, "", "..", *dotdot, st, SUSP_PL).ok());
    v = decode(*dotdot);
    EXPECT_EQ(signatures(v), "RR PX TF PL");
    bytes pl = {'P', 'L', 12, 1};
    pl.resize(12, 0);
    EXPECT_EQ(find(v, "PL")->data, pl);
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_TF | RR_FLAG_PL);

    file_node* stub = entry("deep");
    EXPECT_TRUE(build_susp_area(ctx, "", "deep", *stub, attrs(S_IFREG | 0755), SUSP_CL).ok());
    v = decode(*stub);
    EXPECT_EQ(signatures(v), "RR NM PX TF CL");
    bytes cl = {'C', 'L', 12, 1};
    cl.resize(12, 0);
    EXPECT_EQ(find(v, "CL")->data, cl);
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_NM | RR_FLAG_TF | RR_FLAG_CL);
}

TEST_F(SuspTest, TwoHundredCharacterNameContinues) {
    std::string name(200, 'n');
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
    file_node* f = entry(name, 12);   // base 46, counted as 70
    EXPECT_TRUE(build_susp_area(ctx, "", name, *f, attrs(S_IFREG | 0644), 0).ok());
    auto v = decode(*f);
    EXPECT_EQ(signatures(v), "RR NM CE NM PX TF");
    // record part: RR 5, NM 5 + (254 - 75 - 33 = 146), CE 28
    EXPECT_EQ(f->rr_area_length, 5u + 151 + 28);
    const susp_entry* first = &v[1];
    EXPECT_EQ(first->data.size(), 151u);
    EXPECT_EQ(first->data[4], 1);
    EXPECT_EQ(v[3].data.size(), 5u + 54);
    EXPECT_EQ(v[3].data[4], 0);
    EXPECT_EQ(get_32_both(&v[2].data[20]), 59u + 36 + 26);
    EXPECT_EQ(f->rr_total_length, f->rr_area_length + 59 + 36 + 26);
    EXPECT_EQ(nm_name(v), name);
    EXPECT_LE(46 + f->rr_area_length, 255u);
}

// UTF-8 host names: copied byte for byte when the output is UTF-8 (also
// invalid bytes), converted character by character into an 8-bit output
// table, "_" where it has no code; a long multi-byte name still splits
// across NM entries within the limits.
TEST_F(SuspTest, Utf8NamesCopiedOrConverted) {
    const std::string greek = "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac";
    struct {
        const char* output;
        std::string host, nm;
    } cases[] = {
        {"", "caf\xc3\xa9 " + greek, "caf\xc3\xa9 " + greek},
        {"utf-8", "caf\xe9", "caf\xe9"},
        {"iso8859-1", "caf\xc3\xa9 \xe6\x97\xa5/x", "caf\xe9 __x"},
        {"iso8859-7", greek, "\xc5\xeb\xeb\xe7\xed\xe9\xea\xdc"},
        {"iso8859-1", "caf\xe9", "caf_"},
    };
    for (const auto& c : cases) {
        test_context fresh;
        fresh.opts.rock_ridge = 1;
        fresh.opts.input_charset = "utf-8";
        fresh.opts.output_charset = c.output;
        ASSERT_TRUE(select_charsets(fresh).ok());
        file_node* f = fresh.tree.new_file();
        f->name = c.host;
        f->isorec.name_len[0] = 12;
        EXPECT_TRUE(build_susp_area(fresh, "", c.host, *f, attrs(S_IFREG | 0644), 0).ok());
        EXPECT_EQ(nm_name(decode(*f)), c.nm) << c.output << " " << c.host;
    }
    std::string long_name;
    for (int i = 0; i < 120; ++i) long_name += "\xe6\x97\xa5";   // 360 bytes
    ctx.opts.input_charset = "utf-8";
    ASSERT_TRUE(select_charsets(ctx).ok());
    file_node* f = entry(long_name, 12);
    EXPECT_TRUE(build_susp_area(ctx, "", long_name, *f, attrs(S_IFREG | 0644), 0).ok());
    EXPECT_EQ(nm_name(decode(*f)), long_name);
}

TEST_F(SuspTest, LongestNameStaysWithinLimits) {
    for (int iso_len : {1, 12, 37, 100, 193}) {
        std::string name(255, 'q');
        file_node* f = entry(name, iso_len);
        EXPECT_TRUE(build_susp_area(ctx, "", name, *f, attrs(S_IFREG | 0644), 0).ok());
        auto v = decode(*f);
        EXPECT_EQ(nm_name(v), name);
        int base = 33 + iso_len + ((33 + iso_len) & 1);
        EXPECT_LE(std::max(base, 70) + static_cast<int>(f->rr_area_length), 254) << iso_len;
        for (const auto& e : v)
            if (e.sig == "NM") {
                EXPECT_LE(e.data.size(), 253u);
            }
    }
}

TEST_F(SuspTest, LongIsoNameCountsBeforeItsLengthIsSet) {
    // While scanning, an entry has its identifier bytes but not yet its
    // name length byte: the record part must still leave room for the whole
    // identifier (level 4 with Rock Ridge allows 193 characters).
    for (int iso_len : {12, 37, 80, 120, 193}) {
        std::string name(200, 'y');
        file_node* f = entry(name, 0);
        f->isorec.name.assign(std::string(static_cast<size_t>(iso_len), 'Y'));
        EXPECT_TRUE(build_susp_area(ctx, "", name, *f, attrs(S_IFREG | 0644), 0).ok());
        int base = 33 + iso_len + ((33 + iso_len) & 1);
        EXPECT_EQ(f->isorec.length[0], base) << iso_len;
        EXPECT_LE(std::max(base, 70) + static_cast<int>(f->rr_area_length), 254) << iso_len;
        EXPECT_EQ(nm_name(decode(*f)), name);
    }
}

// The root is a component of its own with flag 8 and no text, so the entry is 5 + 2 = 7 bytes
// long.
TEST_F(SuspTest, SymlinkToRoot) {
    auto v = link_area("/");
    EXPECT_EQ(signatures(v), "RR NM PX SL TF");
    EXPECT_EQ(find(v, "SL")->data, (bytes{'S', 'L', 7, 1, 0, 0x08, 0}));
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_NM | RR_FLAG_SL | RR_FLAG_TF);
    EXPECT_EQ(slice(find(v, "PX")->data, 4, 8), both32(S_IFLNK | 0777));
}

// The parent takes 2 bytes and "x" takes 3, so the entry is 5 + 2 + 3 = 10 bytes long. No slash is
// stored; the reader puts it back.
TEST_F(SuspTest, SymlinkToParentChild) {
    auto v = link_area("../x");
    EXPECT_EQ(find(v, "SL")->data, (bytes{'S', 'L', 10, 1, 0, 0x04, 0, 0x00, 1, 'x'}));
}

TEST_F(SuspTest, SymlinkTargetsRoundTrip) {
    std::string long_path;
    for (int i = 0; i < 40; ++i) long_path += "/component_" + std::to_string(i);
    // A component length is one byte, so 300 characters have to be split even when an entry is
    // otherwise empty.
    std::string huge_component = "/a/" + std::string(300, 'z') + "/b";
    std::string very_long;
    while (very_long.size() < 1500) very_long += "dir" + std::to_string(very_long.size()) + "/";
    // Targets with doubled or trailing slashes are included because a link is plain text: reading
    // it back must not tidy it up.
    for (const std::string& t :
         {std::string("/"), std::string("../x"), std::string("x"), std::string("./a/../b"), std::string("a/"),
          std::string("a//b"), std::string("//"), std::string("/usr/lib/../share/./doc"), long_path,
          huge_component, very_long, std::string(1000, 'k')}) {
        file_node* e = nullptr;
        auto v = link_area(t, &e);
        EXPECT_EQ(sl_target(v), t) << t;
        EXPECT_LE(std::max(46, 70) + static_cast<int>(e->rr_area_length), 254) << t;
    }
    // SL entries that end for their 255-byte limit end inside a component,
    // so that readers which join consecutive SL entries without a "/" read
    // the same target.
    std::string many;
    // Short components of 3 encoded bytes each put many possible cut points near the 255-byte
    // limit, which tests the choice of where an entry may end.
    for (int i = 0; i < 120; ++i) many += "c" + std::to_string(i % 10) + "/";
    for (const std::string& t : {long_path, very_long, many}) {
        auto v = link_area(t);
        EXPECT_EQ(sl_target(v), t);
        EXPECT_EQ(sl_target_concatenating(v), t);
    }
}

// Checks the continue flag across the chain: an SL that has a successor carries 1 and the final
// one 0, wherever the CE entries fall between them.
TEST_F(SuspTest, LongSymlinkContinuationLayout) {
    std::string target;
    for (int i = 0; i < 40; ++i) target += "/component_" + std::to_string(i);   // ~470 bytes
    file_node* e = nullptr;
    auto v = link_area(target, &e);
    EXPECT_GT(e->rr_total_length, e->rr_area_length);
    // the SL entries before the first CE are flagged to continue, the last is not
    const susp_entry* last_sl = nullptr;
    int sl_count = 0;
    for (const auto& s : v)
        if (s.sig == "SL") {
            if (last_sl) {
                EXPECT_EQ(last_sl->data[4], 1);
            }
            last_sl = &s;
            ++sl_count;
        }
    ASSERT_NE(last_sl, nullptr);
    EXPECT_EQ(last_sl->data[4], 0);
    EXPECT_GE(sl_count, 2);
    EXPECT_EQ(sl_target(v), target);
}

// Takes the two options in turn. With component splitting off, an entry must end between
// components. With field splitting off, a link is kept in one SL where possible, and one that
// cannot fit is reported and split after all.
TEST_F(SuspTest, SymlinkSplittingOptions) {
    std::string target;
    for (int i = 0; i < 30; ++i) target += "/some_longer_component_" + std::to_string(i);
    ctx.opts.split_symlink_components = 0;
    auto v = link_area(target);
    EXPECT_EQ(sl_target(v), target);
    for (const auto& s : v)
        if (s.sig == "SL") {
            // Steps from component to component by 2 plus the length byte, looking at the continue
            // bit of each.
            for (size_t p = 5; p + 2 <= s.data.size(); p += 2 + s.data[p + 1]) {
                EXPECT_EQ(s.data[p] & 1, 0) << "component split although splitting is off";
            }
        }

    ctx.opts.split_symlink_components = 1;
    // The target is 10 * 24 + 20 * 25 = 740 characters long, far beyond a 255-byte entry, so the
    // warning is due.
    ctx.opts.split_symlink_fields = 0;
    testing::internal::CaptureStderr();
    v = link_area(target);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "symbolic link ``" + target + "'' to long for one SL System Use Field, splitting");
    EXPECT_EQ(sl_target(v), target);
    // the whole link did not fit into the record: the first SL follows a CE
    size_t first_sl = 0;
    while (v[first_sl].sig != "SL") ++first_sl;
    EXPECT_EQ(v[first_sl - 1].sig, "CE");

    // A link that fits stays in the record and causes no message, although the option is still
    // off.
    testing::internal::CaptureStderr();
    v = link_area("short/link");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(signatures(v), "RR NM PX SL TF");
}

TEST_F(SuspTest, UnreadableLinkGivesEmptySl) {
    file_node* e = entry("gone");
    EXPECT_TRUE(build_susp_area(ctx, dir + "/does-not-exist", "gone", *e, attrs(S_IFLNK | 0777), 0).ok());
    EXPECT_EQ(find(decode(*e), "SL")->data, (bytes{'S', 'L', 5, 1, 0}));
}

TEST_F(SuspTest, ZisofsFilesGetZf) {
    ctx.opts.transparent_compression = 1;
    bytes header = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07, 0x78, 0x56, 0x34, 0x12, 4, 15, 0, 0, 9, 9};
    struct stat st = attrs(S_IFREG | 0644);
    auto area_of = [&](const bytes& content) {
        std::string p = dir + "/z" + std::to_string(counter++);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        file_node* e = entry("z");
        EXPECT_TRUE(build_susp_area(ctx, p, "z", *e, st, 0).ok());
        return decode(*e);
    };
    auto v = area_of(header);
    EXPECT_EQ(signatures(v), "RR NM PX TF ZF");
    bytes zf = {'Z', 'F', 16, 1, 'p', 'z', 4, 15};
    bytes size = both32(0x12345678);
    zf.insert(zf.end(), size.begin(), size.end());
    EXPECT_EQ(find(v, "ZF")->data, zf);
    EXPECT_EQ(find(v, "RR")->data[4], RR_FLAG_PX | RR_FLAG_NM | RR_FLAG_TF);   // ZF has no RR bit

    EXPECT_EQ(find(area_of(bytes(header.begin(), header.begin() + 15)), "ZF"), nullptr);   // too short
    bytes wrong = header;
    wrong[7] = 0x08;
    EXPECT_EQ(find(area_of(wrong), "ZF"), nullptr);
    ctx.opts.transparent_compression = 0;
    EXPECT_EQ(find(area_of(header), "ZF"), nullptr);
}

// Apple data that is the same for every entry.
class fixed_apple_data final : public apple_data_source {
public:
    bool entry_data(const file_node&, apple_aa_data& aa) const override {
        std::memcpy(aa.type, "TEXT", 4);
        std::memcpy(aa.creator, "ttxt", 4);
        aa.finder_flags = 0x0102;
        return true;
    }
    bool mac_name(const file_node&, std::string&) const override { return false; }
};

TEST_F(SuspTest, AppleEntryOnlyWithHfsData) {
    ctx.opts.apple = 1;
    ctx.state<rockridge_state>().apple = std::make_unique<fixed_apple_data>();
    file_node* f = entry("doc");
    EXPECT_TRUE(build_susp_area(ctx, "", "doc", *f, attrs(S_IFREG | 0644), 0).ok());
    EXPECT_EQ(find(decode(*f), "AA"), nullptr);   // no HFS information
    f->set_hfs_entry(reinterpret_cast<hfs_entry_info*>(f));   // any non-null marker
    EXPECT_TRUE(build_susp_area(ctx, "", "doc", *f, attrs(S_IFREG | 0644), 0).ok());
    auto v = decode(*f);
    EXPECT_EQ(signatures(v), "AA RR NM PX TF");
    EXPECT_EQ(find(v, "AA")->data, (bytes{'A', 'A', 14, 2, 'T', 'E', 'X', 'T', 't', 't', 'x', 't', 1, 2}));
    f->set_hfs_entry(nullptr);
}

// A small finished tree: root with children a (holding a placeholder for a
// relocated directory) and b, plus rr_moved holding the relocated directory.
class LinkTest : public SuspTest {
protected:
    dir_node* make_dir(dir_node* parent, const std::string& leaf, uint32_t extent) {
        dir_node* d = ctx.tree.new_dir();
        d->leaf_name = leaf;
        d->extent = extent;
        d->parent = parent ? parent : d;
        file_node* self = entry(leaf);
        self->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        EXPECT_TRUE(build_susp_area(ctx, "", leaf, *self, attrs(S_IFDIR | 0755, 7), 0).ok());
        d->self = self;
        file_node* dotdot = entry("..", 1);
        EXPECT_TRUE(build_susp_area(ctx, "", "..", *dotdot, attrs(S_IFDIR | 0755, 7),
                                    parent && parent->leaf_name == "rr_moved" ? SUSP_PL : 0)
                        .ok());
        file_node* dot = entry(".", 1);
        EXPECT_TRUE(
            build_susp_area(ctx, "", ".", *dot, attrs(S_IFDIR | 0755, 7), parent ? 0 : SUSP_SP | SUSP_ER_CE).ok());
        dot->next = dotdot;
        d->entries = dot;
        dotdot->owner_dir = d->parent;
        dot->owner_dir = d;
        if (parent) {
            parent->append_child(d);
            add(parent, self);
        }
        return d;
    }
    void add(dir_node* d, file_node* e) {
        // after the dot entries
        file_node* dotdot = d->entries->next;
        e->next = dotdot->next;
        dotdot->next = e;
        e->owner_dir = d;
    }
    static uint32_t links(file_node* e) {
        uint8_t* px = find_susp_entry(*e, 'P', 'X');
        EXPECT_NE(px, nullptr);
        return px ? get_32_both(px + 12) : 0;
    }
    static uint32_t location(file_node* e, char a, char b) {
        uint8_t* p = find_susp_entry(*e, a, b);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(get_32_le(p + 4), get_32_be(p + 8));
        return p ? get_32_both(p + 4) : 0;
    }
};

TEST_F(LinkTest, LinkCountsAndRelocationLinks) {
    dir_node* root = make_dir(nullptr, "", 20);
    ctx.tree.image_root = root;
    root->self = root->entries;   // the root's own entry is its "."
    dir_node* moved = make_dir(root, "rr_moved", 21);
    ctx.tree.relocation_dir = moved;
    dir_node* a = make_dir(root, "a", 22);
    dir_node* b = make_dir(root, "b", 23);
    dir_node* hidden = make_dir(root, "h", 0);
    hidden->flags |= DIR_HIDE_ISO;
    dir_node* deep = make_dir(moved, "deep", 30);
    deep->self->owner_dir = a;   // the scan leaves the original parent here
    file_node* stub = entry("deep");
    EXPECT_TRUE(build_susp_area(ctx, "", "deep", *stub, attrs(S_IFREG | 0755), SUSP_CL).ok());
    stub->flags |= RELOCATED_STUB;
    add(a, stub);
    deep->self->set_stub_entry(stub);
    file_node* hidden_stub = entry("gone");
    hidden_stub->flags |= RELOCATED_STUB | HIDE_ISO;
    add(b, hidden_stub);
    dir_node* sub = make_dir(b, "sub", 24);

    ASSERT_TRUE(patch_relocation_links(ctx).ok());
    EXPECT_EQ(location(stub, 'C', 'L'), 30u);
    EXPECT_EQ(location(deep->entries->next, 'P', 'L'), 22u);
    EXPECT_EQ(deep->self->owner_dir, moved);
    EXPECT_EQ(links(root->entries->next), 8u);   // root ".." raised by one
    EXPECT_EQ(links(a->entries->next), 8u);

    set_link_counts(ctx, root);
    EXPECT_EQ(links(root->entries), 2u + 3);   // rr_moved, a, b (h is hidden)
    EXPECT_EQ(links(a->self), 3u);             // the placeholder counts
    EXPECT_EQ(links(a->entries), 3u);
    EXPECT_EQ(links(a->entries->next), 5u);    // ".." carries the parent's count
    EXPECT_EQ(links(b->self), 3u);             // sub; the hidden placeholder does not count
    EXPECT_EQ(links(sub->entries->next), 3u);
    EXPECT_EQ(links(sub->entries), 2u);
    EXPECT_EQ(links(moved->entries), 3u);
    EXPECT_EQ(links(deep->entries->next), 3u);
    EXPECT_EQ(links(deep->entries), 2u);
    EXPECT_EQ(links(hidden->entries), 7u);     // hidden directories are left alone
}

TEST_F(LinkTest, RelocatedEntryWithoutDirectoryFails) {
    dir_node* root = make_dir(nullptr, "", 20);
    ctx.tree.image_root = root;
    dir_node* moved = make_dir(root, "rr_moved", 21);
    ctx.tree.relocation_dir = moved;
    add(moved, entry("orphan"));
    const result<> r = patch_relocation_links(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Unable to locate directory parent\n");
}

TEST_F(LinkTest, BadVersionIsReportedAndUsed) {
    file_node* f = entry("f");
    EXPECT_TRUE(build_susp_area(ctx, "", "f", *f, attrs(S_IFREG | 0644), 0).ok());
    f->rr_area[3] = 7;   // RR entry's version
    testing::internal::CaptureStderr();
    EXPECT_NE(find_susp_entry(*f, 'P', 'X'), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "**BAD RRVERSION (7) for RR\n");
}

// An area read from an old image may end inside its last entry, or hold an
// entry too short for its fields: it is never written past.
TEST_F(LinkTest, TruncatedEntriesAreNotHandedOutOrWritten) {
    struct row {
        bytes area;
        bool found;
    };
    const row rows[] = {
        {{'P', 'L', 12, 1, 1, 2, 3, 4}, false},                    // claims 12 bytes, has 8
        {{'P', 'L', 4, 1}, true},                                   // whole, but without a location
        {{'P', 'L', 12, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true},         // whole
        {{'R', 'R', 2, 1, 'P', 'L', 12, 1, 0, 0, 0, 0}, false},   // a header shorter than itself ends the walk
    };
    for (const row& r : rows) {
        file_node* e = entry("e");
        e->rr_area.assign_own(r.area.data(), r.area.size());
        e->rr_area_length = static_cast<uint32_t>(r.area.size());
        e->rr_total_length = static_cast<uint32_t>(r.area.size());
        uint8_t* p = find_susp_entry(*e, 'P', 'L');
        EXPECT_EQ(p != nullptr, r.found) << r.area.size();
        // A relocated directory's ".." with that area: the location goes in
        // only where the entry has room for it.
        dir_node* root = make_dir(nullptr, "", 20);
        ctx.tree.image_root = root;
        dir_node* moved = make_dir(root, "rr_moved", 21);
        ctx.tree.relocation_dir = moved;
        file_node* stub = entry("deep");
        stub->flags |= RELOCATED_STUB;
        dir_node* deep = make_dir(moved, "deep", 30);
        deep->self->set_stub_entry(stub);
        deep->self->owner_dir = root;
        deep->entries->next = e;   // ".." with the area of the row
        e->name = "..";
        ASSERT_TRUE(patch_relocation_links(ctx).ok());
        const bytes after(e->rr_area.data(), e->rr_area.data() + e->rr_area.size());
        if (r.area.size() == 12 && r.area[0] == 'P')
            EXPECT_EQ(slice(after, 4, 8), both32(20));
        else
            EXPECT_EQ(after, r.area);
    }
}

}  // namespace
}  // namespace talvane
