// The Joliet tree: order, directory sizes and the sector rule, name clashes,
// extents, path tables, directory records, relocated directories at their
// original place, and the supplementary volume descriptor bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "joliet/joliet_descriptor.h"
#include "joliet/joliet_names.h"
#include "joliet/joliet_tree.h"
#include "core/encoding.h"
#include "writer/path_tables.h"
#include "charset/charset_state.h"
#include "joliet/joliet_state.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// Builds image trees by hand, the way scanning leaves them.
struct fixture {
    // The nodes below are made through ctx.tree, and the options, character set and Joliet state
    // hang off the same context. Two fixtures in one test, such as f and g in NameClashes,
    // therefore hold separate trees with separate options.
    test_context ctx;

    // The order matters: add_dots copies the directory's own entry and reads its parent, so self,
    // the directory flag and the root being its own parent must be set before it runs. A test that
    // needs another input set than cp437 replaces it before finish_joliet_tree converts the names.
    fixture() {
        register_builtin_charsets(ctx.state<charset_state>());
        ctx.state<charset_state>().input = find_charset(ctx.state<charset_state>(), "cp437");
        ctx.opts.joliet = 1;
        file_node* e = ctx.tree.new_file();
        e->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        dir_node* root = ctx.tree.new_dir();
        root->self = e;
        root->parent = root;
        e->owner_dir = root;
        ctx.tree.image_root = root;
        add_dots(root);
    }

    dir_node* root() { return ctx.tree.image_root; }

    // Pushes ".." first because entries go in at the head of the list, which leaves "." in front.
    // Each dot is a copy of the directory's entry, so d->self and d->parent must already be set.
    // The copy's HIDE_JOLIET mark is cleared, so a dot entry starts out visible even if its
    // directory is hidden.
    void add_dots(dir_node* d) {
        for (const char* n : {"..", "."}) {
            file_node* dot = ctx.tree.copy_file(*d->self);
            dot->name = n;
            dot->flags &= ~HIDE_JOLIET;
            dot->owner_dir = std::string(n) == "." ? d : d->parent;
            d->push_entry(dot);
        }
    }

    // Fills the ISO record fields that a Joliet record takes over: extent, size, date and volume
    // sequence number. The first date byte is 120 and the sequence number 1, values that
    // DirectoryRecords looks for in the built bytes. The entry goes in at the head, so a
    // directory's list runs in reverse order of the calls.
    file_node* add_file(dir_node* d, const std::string& name, uint32_t extent = 100, uint32_t size = 5) {
        file_node* e = ctx.tree.new_file();
        e->name = name;
        e->set_whole_name(d->whole_name + "/" + name);
        e->owner_dir = d;
        set_32_both(e->isorec.extent, extent);
        set_32_both(e->isorec.size, size);
        e->isorec.date[0] = 120;
        set_16_both(e->isorec.volume_sequence_number, 1);
        d->push_entry(e);
        return e;
    }

    // A directory is two linked objects: a file_node in the parent's entry list and a dir_node in
    // the parent's child list. The entry comes from add_file and then gets the directory flag,
    // before add_dots copies it. Children are appended while entries are pushed at the head, so
    // the two lists of one parent run in opposite orders.
    dir_node* add_dir(dir_node* parent, const std::string& name) {
        file_node* e = add_file(parent, name, 0, 2048);
        e->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        dir_node* d = ctx.tree.new_dir();
        d->self = e;
        d->parent = parent;
        d->leaf_name = name;
        d->whole_name = e->whole_name();
        d->depth = parent->depth + 1;
        parent->append_child(d);
        add_dots(d);
        return d;
    }

    // The relocation directory, made first child of the root as scanning does.
    dir_node* relocation_dir() {
        // The directory is made once and then reused, so several relocated directories in one test
        // become siblings in the same rr_moved.
        if (ctx.tree.relocation_dir) return ctx.tree.relocation_dir;
        dir_node* r = add_dir(root(), "rr_moved");
        r->flags |= DIR_HIDE_JOLIET;
        r->self->flags |= HIDE_JOLIET;
        // The dot entries need their own mark here, because add_dots cleared it when the directory
        // was made.
        for (file_node* e = r->entries; e; e = e->next) e->flags |= HIDE_JOLIET;
        ctx.tree.relocation_dir = r;
        return r;
    }

    // A directory relocated out of `original`: its placeholder stays there.
    dir_node* add_relocated(dir_node* original, const std::string& name) {
        // The stub keeps extent 0, size 0 and no directory flag. What the Joliet record of a
        // relocated directory says about place and size must therefore come from the moved
        // directory, which set_stub_entry links to the stub.
        file_node* stub = add_file(original, name, 0, 0);
        stub->flags |= RELOCATED_STUB;
        dir_node* moved = add_dir(relocation_dir(), name);
        moved->self->set_stub_entry(stub);
        return moved;
    }

    // Follows the joliet_next chain that finish_joliet_tree leaves behind, not the scan order in
    // entries. It returns host names, so an entry renamed for Joliet still shows its original name
    // here.
    std::vector<std::string> joliet_names(const dir_node* d) {
        std::vector<std::string> out;
        for (const file_node* e = d->joliet_entries; e; e = e->joliet_next) out.push_back(e->name);
        return out;
    }

    // Lays out and builds everything a write needs.
    void lay_out(uint32_t first = 30) {
        // Needs a tree that finish_joliet_tree has already sorted and sized. Extents are assigned
        // from this sector on and must come before the path tables, which store them. The sector
        // count is worked out from the path table byte count before the tables are built.
        ctx.next_free_sector = first;
        EXPECT_TRUE(assign_joliet_extents(ctx).ok());
        ctx.state<joliet_state>().path_tables.sectors = path_table_sector_count(ctx.state<joliet_state>().path_table_bytes);
        EXPECT_TRUE(build_joliet_path_tables(ctx).ok());
    }
};

// One record of a Joliet directory buffer.
struct record {
    // Both numbers are taken from the little-endian halves; parse_directory checks that the
    // big-endian halves agree.
    uint32_t extent, size;
    uint8_t flags;
    std::u16string name;   // "\0" and "\1" for the dot entries
};

// Walks the buffer by the length byte of each record, so a wrong length shows up as garbage in the
// records after it. The result keeps the records in buffer order, dot entries first.
std::vector<record> parse_directory(const std::vector<uint8_t>& buf) {
    std::vector<record> out;
    std::size_t pos = 0;
    while (pos < buf.size()) {
        uint8_t len = buf[pos];
        // A record does not cross a sector boundary, so a zero length byte means the rest of this
        // sector is padding. From position 1988 the walk goes on at (1988 / 2048 + 1) * 2048 =
        // 2048.
        if (len == 0) {
            pos = (pos / 2048 + 1) * 2048;
            continue;
        }
        const uint8_t* r = buf.data() + pos;
        EXPECT_EQ(get_32_le(r + 2), get_32_be(r + 6));
        record rec{get_32_le(r + 2), get_32_le(r + 10), r[25], {}};
        uint8_t n = r[32];
        // Real Joliet names take two bytes per character, so a one-byte identifier can only be a
        // dot entry: 0 for "." and 1 for "..".
        if (n == 1) {
            rec.name = std::u16string(1, char16_t(r[33]));
        } else {
            // Name characters are stored high byte first, whatever the byte order of the numbers
            // around them.
            for (int i = 0; i < n; i += 2) rec.name += char16_t((r[33 + i] << 8) | r[34 + i]);
        }
        // An even identifier gets one pad byte to keep the record length even. A dot entry has 33
        // + 1 = 34 bytes, a 13-character name 33 + 26 + 1 = 60.
        EXPECT_EQ(len, 33 + n + (n % 2 == 0 ? 1 : 0)) << "record length";
        out.push_back(rec);
        pos += len;
    }
    return out;
}

TEST(JolietTree, OrderSizesAndPathTableBytes) {
    fixture f;
    f.add_file(f.root(), "b.txt");
    f.add_file(f.root(), "a.txt");
    dir_node* sub = f.add_dir(f.root(), "sub");
    f.add_file(sub, "x");
    f.add_file(f.root(), "hidden")->flags |= HIDE_JOLIET;
    EXPECT_EQ(finish_joliet_tree(f.ctx), 0);
    EXPECT_EQ(f.joliet_names(f.root()), (std::vector<std::string>{".", "..", "a.txt", "b.txt", "sub"}));
    // Each record takes 34 bytes plus two per character: "a.txt" and "b.txt" need 44 each and
    // "sub" needs 40, 196 in total. The hidden file adds nothing.
    EXPECT_EQ(f.root()->joliet_size, 34u + 34 + (34 + 10) + (34 + 10) + (34 + 6));
    EXPECT_EQ(sub->joliet_size, 34u + 34 + 36);
    // A path table entry is 8 bytes plus the identifier. The root's one-byte identifier is padded
    // to two, giving 10, and "sub" adds 8 + 6, so the table has 24 bytes.
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u + 8 + 6);
    // Even a table of 24 bytes is given two sectors.
    EXPECT_EQ(f.ctx.state<joliet_state>().path_tables.sectors, 2u);
}

TEST(JolietTree, RecordEndingAtSectorEndStartsNextSector) {
    for (int last_chars : {12, 13}) {
        fixture f;
        // Dots (68) + twelve 160-byte records = 1988; a last record of 60
        // bytes would end exactly at 2048, one of 58 fits.
        for (int i = 0; i < 12; ++i) {
            // The number keeps the twelve names distinct after they are filled up to 63
            // characters, and the leading "a" sorts them before the "z" name, which therefore
            // comes last.
            std::string n = "a" + std::to_string(10 + i);
            n.resize(63, 'q');
            f.add_file(f.root(), n);
        }
        f.add_file(f.root(), std::string(last_chars, 'z'));
        ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
        // With 13 characters the last record needs 60 bytes and 1988 + 60 is exactly 2048, so it
        // moves on and the size becomes 2048 + 60 = 2108. With 12 characters it needs 58, ends at
        // 2046 and stays in the first sector.
        uint32_t want = last_chars == 13 ? 2048 + 60 : 1988 + 58;
        EXPECT_EQ(f.root()->joliet_size, want);
        f.lay_out();
        std::vector<uint8_t> buf = build_joliet_directory(f.ctx, *f.root()).value();
        // The buffer holds whole sectors, so a size of 2108 gives 4096 bytes and a size of 2046
        // gives 2048.
        ASSERT_EQ(buf.size(), last_chars == 13 ? 4096u : 2048u);
        if (last_chars == 13) {
            for (int i = 1988; i < 2048; ++i) ASSERT_EQ(buf[i], 0) << i;
            EXPECT_EQ(buf[2048], 60);
        }
        // Two dot entries, twelve long names and the last one make 15, whether or not the padding
        // lies between them.
        EXPECT_EQ(parse_directory(buf).size(), 15u);
    }
}

TEST(JolietTree, NameClashes) {
    fixture f;
    // At the default limit the 65th character, the only one that differs, is cut off, so both
    // names become the same 64 characters.
    std::string base(64, 'c');
    f.add_file(f.root(), base + "1");
    f.add_file(f.root(), base + "2");
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish_joliet_tree(f.ctx), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // Equal names keep their list order (entries are pushed at the head).
    EXPECT_NE(err.find("Error: /" + base + "2 and /" + base + "1 have the same Joliet name\n"),
              std::string::npos)
        << err;

    // With -joliet-long the names differ.
    fixture g;
    // At 103 characters the 65-character names are kept whole and their last digit tells them
    // apart.
    g.ctx.opts.joliet_name_limit = 103;
    g.add_file(g.root(), base + "1");
    g.add_file(g.root(), base + "2");
    EXPECT_EQ(finish_joliet_tree(g.ctx), 0);

    // Different host names that convert to the same identifier clash too.
    fixture h;
    // A ":" is not allowed in a Joliet name and becomes "_", which makes it equal to the second
    // name. Both host names are valid, so neither is renamed and the clash is reported.
    h.add_file(h.root(), "a:b");
    h.add_file(h.root(), "a_b");
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish_joliet_tree(h.ctx), 1);
    testing::internal::GetCapturedStderr();

    // A hidden entry does not clash.
    fixture k;
    k.add_file(k.root(), base + "1");
    k.add_file(k.root(), base + "2")->flags |= HIDE_JOLIET;
    EXPECT_EQ(finish_joliet_tree(k.ctx), 0);
}

// Host names with bytes that are no UTF-8 get "_" for them and still
// differ from every other name of their directory; other clashes still stop
// the run.
TEST(JolietTree, InvalidUtf8NamesStayUnique) {
    fixture f;
    // Replaces the fixture's cp437, because only a multi-byte set such as UTF-8 can find these
    // host bytes invalid.
    f.ctx.state<charset_state>().input = find_charset(f.ctx.state<charset_state>(), "utf-8");
    f.ctx.opts.joliet_name_limit = 64;
    f.ctx.opts.verbose = 0;
    f.add_file(f.root(), "caf\xe9.txt");
    f.add_file(f.root(), "caf_.txt");
    f.add_file(f.root(), "caf\xe8.txt");
    f.add_file(f.root(), "caf_~1.txt");            // a name the counter must pass over
    // Both of these names are cut to the 64-character limit, and the cut removes none of the bytes
    // that were replaced. They are equal after conversion, so one of them needs a suffix that
    // still fits the limit.
    f.add_file(f.root(), "l\xe9" + std::string(70, 'n'));
    f.add_file(f.root(), "l\xe8" + std::string(70, 'n'));
    dir_node* d1 = f.add_dir(f.root(), "d\xe9");
    f.add_dir(f.root(), "d\xe8");
    f.add_file(f.root(), "x\xe9\xe9");
    f.add_file(f.root(), "x_\xe9");                 // alike, both invalid: the first keeps its name
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    std::vector<std::u16string> names;
    for (const file_node* e = f.root()->joliet_entries; e; e = e->joliet_next) names.emplace_back(e->joliet_name());
    const std::u16string n62(62, u'n');
    // The suffix goes before the extension and counts on past names already taken: "caf_~1.txt"
    // exists, so the two invalid names get ~2 and ~3, while the valid "caf_.txt" stays as it is.
    // At the limit the suffix replaces characters: "l_" with 60 "n" and "~1" is again 64 long. The
    // empty names are the dot entries.
    const std::vector<std::u16string> want = {
        u"", u"", u"caf_.txt", u"caf_~1.txt", u"caf_~2.txt", u"caf_~3.txt", u"d_", u"d_~1",
        u"l_" + n62, u"l_" + std::u16string(60, u'n') + u"~1", u"x__", u"x__~1"};
    EXPECT_EQ(names, want);
    // Entries are pushed at the head: the list order is the reverse of the
    // calls, and the last of several alike (in list order) is renamed.
    for (const file_node* e = f.root()->joliet_entries; e; e = e->joliet_next) {
        if (e->name == "caf\xe9.txt") {
            EXPECT_EQ(e->joliet_name(), u"caf_~2.txt");
        }
        if (e->name == "x\xe9\xe9") {
            EXPECT_EQ(e->joliet_name(), u"x__~1");
        }
        // Renaming must also update the record length, or directory sizes would be counted from
        // the old name. "caf_~2.txt" has 10 characters and needs 34 + 20 = 54 bytes.
        EXPECT_EQ(e->joliet_record_length, e->joliet_name().empty() ? 34 : 34 + 2 * e->joliet_name().size()) << e->name;
    }
    // The path table holds the directories' final names.
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u + (8 + 4) + (8 + 8));
    f.lay_out();
    const auto& l = f.ctx.state<joliet_state>().path_tables.l;
    // The root entry fills bytes 0 to 9. "d_" starts at 10 with a 4-byte identifier and takes 12
    // bytes, so "d_~1" starts at 22 with an 8-byte identifier.
    EXPECT_EQ(l[10], 4);
    EXPECT_EQ(l[22], 8);
    // The directory records agree.
    auto recs = parse_directory(build_joliet_directory(f.ctx, *f.root()).value());
    ASSERT_EQ(recs.size(), want.size());
    // Starts after the dot entries, whose identifiers parse as one character here while their
    // names in want are empty.
    for (std::size_t i = 2; i < recs.size(); ++i) EXPECT_EQ(recs[i].name, want[i]);
    (void)d1;

    // Valid names that convert alike still clash.
    fixture g;
    g.ctx.state<charset_state>().input = find_charset(g.ctx.state<charset_state>(), "utf-8");
    g.add_file(g.root(), "a:b");
    g.add_file(g.root(), "a_b");
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish_joliet_tree(g.ctx), 1);
    testing::internal::GetCapturedStderr();
}

// A relocated directory named by its placeholder: both carry the new name.
TEST(JolietTree, RenamedRelocatedDirectoryKeepsOneName) {
    fixture f;
    f.ctx.state<charset_state>().input = find_charset(f.ctx.state<charset_state>(), "utf-8");
    f.ctx.opts.verbose = 0;
    dir_node* p = f.add_dir(f.root(), "p");
    // This valid name is what "deep\xe9" turns into, so the relocated directory is the one that
    // must get a suffix.
    f.add_dir(p, "deep_");
    dir_node* moved = f.add_relocated(p, "deep\xe9");
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    std::u16string stub_name;
    for (const file_node* e = p->joliet_entries; e; e = e->joliet_next)
        if (e->flags & RELOCATED_STUB) stub_name = e->joliet_name();
    EXPECT_EQ(stub_name, u"deep_~1");
    EXPECT_EQ(moved->self->joliet_name(), u"deep_~1");
    // The relocated directory is counted with its new seven-character name: root 10, "p" 10,
    // "deep_" 18 and "deep_~1" 22 make 60 bytes. Counting the old five-character name would make
    // the table four bytes too short.
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u + (8 + 2) + (8 + 10) + (8 + 14));
}

TEST(JolietTree, PathTablesBytes) {
    fixture f;
    // Adding "b" before "a" makes the child list differ from name order, so the test can tell the
    // extent order from the path table order.
    dir_node* b = f.add_dir(f.root(), "b");
    dir_node* a = f.add_dir(f.root(), "a");
    dir_node* ab = f.add_dir(a, "\x82");   // U+00E9
    dir_node* bz = f.add_dir(b, "z");
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u + 4 * 10);
    f.lay_out(40);
    // Extents in depth-first order of the directories: root, b, z, a, é.
    EXPECT_EQ(f.root()->joliet_extent, 40u);
    EXPECT_EQ(b->joliet_extent, 41u);
    EXPECT_EQ(bz->joliet_extent, 42u);
    EXPECT_EQ(a->joliet_extent, 43u);
    EXPECT_EQ(ab->joliet_extent, 44u);
    // Five directories of one sector each take 40 to 44, and the next free sector moves on to 45
    // for whatever is laid out after them.
    EXPECT_EQ(f.ctx.next_free_sector, 45u);
    // Path table order: root, a, b, é (parent a = 2), z (parent b = 3).
    const uint8_t want_l[] = {
        1, 0, 40, 0, 0, 0, 1, 0, 0, 0,          // root
        2, 0, 43, 0, 0, 0, 1, 0, 0, 'a',        // a
        2, 0, 41, 0, 0, 0, 1, 0, 0, 'b',        // b
        2, 0, 44, 0, 0, 0, 2, 0, 0x00, 0xe9,    // é in a
        2, 0, 42, 0, 0, 0, 3, 0, 0, 'z',        // z in b
    };
    // The second table holds the same entries in the same order with the extent and parent number
    // high byte first. The names are identical in both tables, since UCS-2 text is big-endian in
    // either one.
    const uint8_t want_m[] = {
        1, 0, 0, 0, 0, 40, 0, 1, 0, 0,
        2, 0, 0, 0, 0, 43, 0, 1, 0, 'a',
        2, 0, 0, 0, 0, 41, 0, 1, 0, 'b',
        2, 0, 0, 0, 0, 44, 0, 2, 0x00, 0xe9,
        2, 0, 0, 0, 0, 42, 0, 3, 0, 'z',
    };
    const auto& l = f.ctx.state<joliet_state>().path_tables.l;
    const auto& m = f.ctx.state<joliet_state>().path_tables.m;
    ASSERT_EQ(l.size(), 2u * 2048);
    EXPECT_EQ(0, std::memcmp(l.data(), want_l, sizeof want_l));
    EXPECT_EQ(0, std::memcmp(m.data(), want_m, sizeof want_m));
    // The entries fill 50 bytes; what remains of the two sectors must be zero in both tables.
    for (std::size_t i = sizeof want_l; i < l.size(); ++i) ASSERT_EQ(l[i] | m[i], 0) << i;
    // Path table numbers start at 1 for the root, which is why the parent fields above refer to
    // "a" as 2 and "b" as 3.
    EXPECT_EQ(a->joliet_path_table_index, 2u);
    EXPECT_EQ(bz->joliet_path_table_index, 5u);
}

TEST(JolietTree, DirectoryRecords) {
    fixture f;
    f.add_file(f.root(), "file", 77, 1234)->isorec.flags[0] = ISO_FLAG_HIDDEN;
    dir_node* sub = f.add_dir(f.root(), "sub");
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    f.lay_out(50);
    std::vector<uint8_t> buf = build_joliet_directory(f.ctx, *f.root()).value();
    auto recs = parse_directory(buf);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].name, std::u16string(1, u'\0'));
    EXPECT_EQ(recs[0].extent, 50u);
    // A directory record gives the size in whole sectors: the records here add up to 68 + 42 + 40
    // = 150 bytes, and the size field says 2048.
    EXPECT_EQ(recs[0].size, 2048u);
    EXPECT_EQ(recs[1].name, std::u16string(1, u'\1'));
    EXPECT_EQ(recs[1].extent, 50u);   // the root is its own parent
    EXPECT_EQ(recs[2].name, u"file");
    EXPECT_EQ(recs[2].extent, 77u);
    EXPECT_EQ(recs[2].size, 1234u);
    EXPECT_EQ(recs[2].flags, ISO_FLAG_HIDDEN);
    EXPECT_EQ(recs[3].name, u"sub");
    EXPECT_EQ(recs[3].extent, sub->joliet_extent);
    EXPECT_EQ(recs[3].flags, ISO_FLAG_DIRECTORY);
    // Date and volume sequence number come from the ISO record.
    EXPECT_EQ(buf[34 + 34 + 18], 120);
    EXPECT_EQ(get_16_le(buf.data() + 68 + 28), 1u);
    auto sub_recs = parse_directory(build_joliet_directory(f.ctx, *sub).value());
    ASSERT_EQ(sub_recs.size(), 2u);
    EXPECT_EQ(sub_recs[0].extent, sub->joliet_extent);
    EXPECT_EQ(sub_recs[1].extent, 50u);
}

// A directory whose records do not fit the size it was given is refused,
// not written past its extent.
TEST(JolietTree, DirectoryLargerThanItsSizeFails) {
    fixture f;
    dir_node* sub = f.add_dir(f.root(), "sub");
    // Each name has 25 or 26 characters, so its record needs 84 or 86 bytes, and 60 of them cannot
    // fit in one sector.
    for (int i = 0; i < 60; ++i) f.add_file(sub, "a-rather-long-file-name-" + std::to_string(i));
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    ASSERT_GT(sub->joliet_size, 2048u);
    f.lay_out(50);
    // Lowered only after the layout, so that the recorded size and the actual records disagree
    // when the directory is built.
    sub->joliet_size = 2048;
    const result<std::vector<uint8_t>> r = build_joliet_directory(f.ctx, *sub);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status & 0xff, 255);
    EXPECT_EQ(r.error().text, program_name() + ": Joliet directory 'sub' is larger than its 2048 bytes.\n");
}

TEST(JolietTree, RelocatedDirectoryAtItsOriginalPlace) {
    fixture f;
    dir_node* p = f.add_dir(f.root(), "p");
    dir_node* deep = f.add_relocated(p, "deep");
    f.add_file(deep, "leaf");
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    // rr_moved is not in the Joliet tree; "deep" is counted once.
    EXPECT_EQ(f.joliet_names(f.root()), (std::vector<std::string>{".", "..", "p"}));
    EXPECT_EQ(f.joliet_names(p), (std::vector<std::string>{".", "..", "deep"}));
    // The entry "p" takes 10 bytes and "deep" 8 + 8 = 16. Counting rr_moved too, or "deep" both at
    // its stub and in rr_moved, would give a larger sum.
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u + 10 + 16);
    f.lay_out(60);
    // A directory left out of the Joliet tree is given no sector, so its extent stays 0.
    EXPECT_EQ(f.ctx.tree.relocation_dir->joliet_extent, 0u);
    auto p_recs = parse_directory(build_joliet_directory(f.ctx, *p).value());
    ASSERT_EQ(p_recs.size(), 3u);
    EXPECT_EQ(p_recs[2].name, u"deep");
    // The stub itself has no directory flag and holds extent 0 and size 0; the flag, extent and
    // size checked here are those of the moved directory.
    EXPECT_EQ(p_recs[2].flags & ISO_FLAG_DIRECTORY, ISO_FLAG_DIRECTORY);
    EXPECT_EQ(p_recs[2].extent, deep->joliet_extent);
    EXPECT_EQ(p_recs[2].size, 2048u);
    auto d_recs = parse_directory(build_joliet_directory(f.ctx, *deep).value());
    ASSERT_EQ(d_recs.size(), 3u);
    EXPECT_EQ(d_recs[1].extent, p->joliet_extent);   // ".." is the original parent
    // Path table: root, p (parent 1), deep (parent p = 2).
    const auto& l = f.ctx.state<joliet_state>().path_tables.l;
    // The entry of "p" starts at 10 with its parent number at 16. It is 10 bytes long, so "deep"
    // starts at 20, with its extent at 22, its parent number at 26 and its name at 28. The first
    // name byte is the zero high byte, so "d" is at 29.
    EXPECT_EQ(l[10], 2);
    EXPECT_EQ(get_16_le(&l[16]), 1u);
    EXPECT_EQ(l[20], 8);
    EXPECT_EQ(get_32_le(&l[22]), deep->joliet_extent);
    EXPECT_EQ(get_16_le(&l[26]), 2u);
    EXPECT_EQ(l[28 + 1], 'd');
}

TEST(JolietTree, RelocatedDirectoriesMayShareNames) {
    fixture f;
    dir_node* p = f.add_dir(f.root(), "p");
    dir_node* q = f.add_dir(f.root(), "q");
    f.add_relocated(p, "src");
    f.add_relocated(q, "src");
    EXPECT_EQ(finish_joliet_tree(f.ctx), 0);
    // Both directories sit in rr_moved under the same name, but each is listed under its own
    // original parent, so they do not clash. Both are counted: 10 for the root, 10 each for "p"
    // and "q", and 14 for each "src".
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u + 2 * 10 + 2 * 14);
}

TEST(JolietTree, RelocatedDirectoryUnderHiddenParentIsHidden) {
    fixture f;
    dir_node* p = f.add_dir(f.root(), "p");
    dir_node* deep = f.add_relocated(p, "deep");
    // The marks are set on the original parent, not on the relocated directory or rr_moved.
    // finish_joliet_tree has to carry them over to "deep", which would otherwise remain in the
    // tree with no visible parent.
    p->flags |= DIR_HIDE_JOLIET;
    p->self->flags |= HIDE_JOLIET;
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    EXPECT_TRUE(deep->flags & DIR_HIDE_JOLIET);
    EXPECT_TRUE(deep->self->flags & HIDE_JOLIET);
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u);
    f.lay_out(70);
    // Only the root is left to be numbered.
    EXPECT_EQ(f.ctx.state<joliet_state>().numbered.size(), 1u);
    EXPECT_EQ(deep->joliet_extent, 0u);
}

TEST(JolietTree, HiddenDirectoryMarksAgree) {
    // Only the directory carries the mark: its entry leaves the parent too.
    fixture f;
    dir_node* s = f.add_dir(f.root(), "s");
    s->flags |= DIR_HIDE_JOLIET;
    ASSERT_EQ(finish_joliet_tree(f.ctx), 0);
    EXPECT_EQ(f.joliet_names(f.root()), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(f.ctx.state<joliet_state>().path_table_bytes, 10u);
}

TEST(JolietDescriptor, Bytes) {
    fixture f;
    uint8_t pvd[2048];
    std::memset(pvd, 0, sizeof pvd);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd + 8, ' ', 32);
    std::memcpy(pvd + 8, "LINUX", 5);
    std::memset(pvd + 40, ' ', 32);
    // The text fills the 32-byte field completely, and the ":" at its fourth place is a character
    // that Joliet replaces.
    std::memcpy(pvd + 40, "VOL:NAME_WITH_MORE_THAN_16_CHARS", 32);
    set_32_both(pvd + 80, 1234);
    for (int off : {190, 318, 446, 574}) std::memset(pvd + off, 'P', 128);
    for (int off : {702, 739, 776}) std::memset(pvd + off, 'C', 37);
    std::memcpy(pvd + 813, "2024010203040500\x04", 17);
    pvd[881] = 1;
    std::memset(pvd + 883, ' ', 512);

    dir_node root;
    root.joliet_extent = 33;
    // Not a multiple of 2048 on purpose of the rounding check: the root record must state 4096,
    // written as 0x00 0x10 0 0 and then 0 0 0x10 0.
    root.joliet_size = 2100;
    uint8_t primary_root[34] = {};
    for (int i = 0; i < 7; ++i) primary_root[18 + i] = uint8_t(100 + i);
    uint8_t root_rec[34];
    build_joliet_root_record(root_rec, root, primary_root, 3);
    // Extent 33 and size 4096 appear in both byte orders. The seven date bytes 100 to 106 come
    // from the primary root record, followed by the directory flag 2, the volume sequence number 3
    // in both orders, and the one-byte identifier 0.
    const uint8_t want_root[34] = {34, 0, 33, 0, 0, 0, 0, 0, 0, 33, 0x00, 0x10, 0, 0, 0, 0, 0x10, 0,
                                   100, 101, 102, 103, 104, 105, 106, 2, 0, 0, 3, 0, 0, 3, 1, 0};
    EXPECT_EQ(0, std::memcmp(root_rec, want_root, 34));

    for (int level : {1, 2, 3}) {
        joliet_descriptor_fields jf;
        jf.primary = pvd;
        jf.root_record = root_rec;
        jf.path_table_bytes = 58;
        jf.path_table_l_sector = 21;
        jf.path_table_m_sector = 23;
        jf.ucs_level = level;
        jf.table = f.ctx.state<charset_state>().input;
        uint8_t svd[2048];
        build_joliet_descriptor(svd, jf);
        EXPECT_EQ(svd[0], 2);
        EXPECT_EQ(0, std::memcmp(svd + 1, "CD001", 5));
        EXPECT_EQ(svd[6], 1);
        // The third byte of the escape sequence tells the UCS-2 level: 0x40, 0x43 and 0x45 stand
        // for levels 1, 2 and 3. The rest of the 32-byte field must be zero.
        const uint8_t esc[] = {0x25, 0x2f, uint8_t(level == 1 ? 0x40 : level == 2 ? 0x43 : 0x45)};
        EXPECT_EQ(0, std::memcmp(svd + 88, esc, 3));
        for (int i = 91; i < 120; ++i) EXPECT_EQ(svd[i], 0);
        // System identifier: 16 UCS-2 characters of the padded text.
        const uint8_t sys[] = {0, 'L', 0, 'I', 0, 'N', 0, 'U', 0, 'X', 0, ' '};
        EXPECT_EQ(0, std::memcmp(svd + 8, sys, sizeof sys));
        EXPECT_EQ(svd[38], 0);
        EXPECT_EQ(svd[39], ' ');
        // Volume identifier: the first 16 characters, ":" replaced.
        const char* vol16 = "VOL_NAME_WITH_MO";
        // A field keeps its byte length, so at two bytes per character just half of the 32 primary
        // characters fit.
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(svd[40 + 2 * i], 0);
            EXPECT_EQ(svd[41 + 2 * i], uint8_t(vol16[i])) << i;
        }
        EXPECT_EQ(get_32_le(svd + 80), 1234u);   // volume space size kept
        EXPECT_EQ(get_32_le(svd + 132), 58u);
        EXPECT_EQ(get_32_be(svd + 136), 58u);
        EXPECT_EQ(get_32_le(svd + 140), 21u);
        // The fields for the optional path table copies stay zero, in the little-endian and the
        // big-endian location alike.
        EXPECT_EQ(get_32_le(svd + 144), 0u);
        EXPECT_EQ(get_32_be(svd + 148), 23u);
        EXPECT_EQ(get_32_be(svd + 152), 0u);
        EXPECT_EQ(0, std::memcmp(svd + 156, root_rec, 34));
        for (int off : {190, 318, 446, 574})
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(svd[off + 2 * i], 0);
                ASSERT_EQ(svd[off + 2 * i + 1], 'P');
            }
        for (int off : {702, 739, 776}) {
            // These fields are 37 bytes long, so 18 two-byte characters fill 36 of them and the
            // odd last byte must be zero.
            for (int i = 0; i < 18; ++i) {
                ASSERT_EQ(svd[off + 2 * i], 0);
                ASSERT_EQ(svd[off + 2 * i + 1], 'C');
            }
            EXPECT_EQ(svd[off + 36], 0);
        }
        // The dates are copied byte for byte and not widened to UCS-2, as is the content from
        // offset 883 to the end of the sector.
        EXPECT_EQ(0, std::memcmp(svd + 813, pvd + 813, 17));
        EXPECT_EQ(svd[881], 1);
        EXPECT_EQ(0, std::memcmp(svd + 883, pvd + 883, 2048 - 883));
    }
}

}  // namespace
}  // namespace talvane
