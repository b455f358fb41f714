// Directory finishing: unique names, translation tables, record lengths,
// record order, directory sizes and the path table byte count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/run_context.h"
#include "tree/dir_sort.h"
#include "tree/finish.h"
#include "tree/iso_names.h"
#include "tree/tree_ops.h"
#include "core/encoding.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// Gives each test a root directory and helpers to fill it. A test adds files and directories,
// changes flags or options, and then runs the finishing once over the root; the helpers imitate
// what a scan would leave behind, without touching the host's file system.
class Finish : public testing::Test {
protected:
    void SetUp() override {
        root = ctx.tree.new_dir();
        // The root is its own parent, as in ISO 9660, where the ".." of the root leads to the root
        // itself.
        root->parent = root;
        root->whole_name = "/src";
        file_node* self = ctx.tree.new_file();
        self->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        root->self = self;
        ctx.tree.image_root = root;
        ctx.opts.verbose = 0;
    }

    // Adds a file as a scan would, with its ISO name made from the host name under the options in
    // force, so these must be set before the call. push_entry puts it at the head of the list: the
    // file added last is the one the finishing sees first.
    file_node* add_file(dir_node* d, const std::string& host, const char* table_line = nullptr) {
        file_node* e = ctx.tree.new_file();
        e->name = host;
        e->set_whole_name(d->whole_name + "/" + host);
        e->owner_dir = d;
        make_iso_name(ctx, host, *e, false);
        if (table_line) {
            e->set_table_line(table_line);
        }
        d->push_entry(e);
        return e;
    }

    // A directory exists twice: as an entry in the parent's list, which holds its name and flags,
    // and as a dir_node with its own contents. self and owner_dir tie the two together, and
    // append_child puts the node into the tree that the finishing walks.
    dir_node* add_dir(dir_node* parent, const std::string& host, const char* table_line = nullptr) {
        file_node* e = ctx.tree.new_file();
        e->name = host;
        e->set_whole_name(parent->whole_name + "/" + host);
        e->owner_dir = parent;
        e->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        // The last argument says that the name is a directory's, which gets no period or version
        // appended: "docs" becomes DOCS, not DOCS.;1.
        make_iso_name(ctx, host, *e, true);
        if (table_line) {
            e->set_table_line(table_line);
        }
        parent->push_entry(e);
        dir_node* d = ctx.tree.new_dir();
        d->parent = parent;
        d->self = e;
        d->whole_name = e->whole_name();
        d->leaf_name = host;
        d->depth = parent->depth + 1;
        parent->append_child(d);
        return d;
    }

    // ISO names in list order.
    static std::vector<std::string> names(const dir_node* d) {
        std::vector<std::string> out;
        for (const file_node* e = d->entries; e; e = e->next) {
            // The identifiers of the two dot entries are the bytes 0 and 1, which do not read as
            // text, so these entries are recognised by their host names.
            if (e->name == ".") out.push_back(".");
            else if (e->name == "..") out.push_back("..");
            else out.push_back(iso_name_of(*e));
        }
        return out;
    }

    test_context ctx;
    dir_node* root = nullptr;
};

using strings = std::vector<std::string>;

// The sort result of a finishing that is expected not to fail.
int finished(run_context& ctx, dir_node* first) {
    const result<int> r = finish_directories(ctx, first);
    if (!r) {
        ADD_FAILURE() << "unexpected failure: " << r.error().text;
        // Neither equal to 0 nor greater, so the caller's own check of the sort result fails as
        // well.
        return -1;
    }
    return *r;
}

TEST_F(Finish, AddsDotsSortsAndNamesRecords) {
    file_node* readme = add_file(root, "readme.txt");
    add_file(root, "ab");
    add_file(root, "a.b");
    add_file(root, "a");
    ASSERT_EQ(finished(ctx, root), 0);
    // "A." comes before "A.B", and both before "AB.", because the period is lower than the
    // letters.
    EXPECT_EQ(names(root), (strings{".", "..", "A.;1", "A.B;1", "AB.;1", "README.TXT;1"}));
    EXPECT_EQ(root->entries->isorec.name_len[0], 1);
    EXPECT_EQ(root->entries->isorec.name[0], 0);
    EXPECT_EQ(root->entries->next->isorec.name[0], 1);
    EXPECT_EQ(root->entries->owner_dir, root);
    EXPECT_EQ(readme->isorec.name_len[0], 12);
    EXPECT_EQ(readme->isorec.length[0], 46);   // 33 + 12, made even
    EXPECT_EQ(root->entries->isorec.length[0], 34);
    // 2 x 34 + 36 + 38 + 38 + 46
    EXPECT_EQ(root->size, 34u + 34 + 38 + 38 + 38 + 46);
    EXPECT_EQ(ctx.path_table_bytes, 10u);   // the root alone
    EXPECT_EQ(root->find_entry("a")->isorec.name_len[0], 4);
}

TEST_F(Finish, ClashRenamingOrder) {
    file_node* first = add_file(root, "a.txt");
    file_node* second = add_file(root, "A.TXT");
    file_node* third = add_file(root, "a.TXT");
    ASSERT_EQ(finished(ctx, root), 0);
    // The list is walked from its head (the last pushed); on equal priority
    // the entry already seen is renamed.
    EXPECT_EQ(iso_name_of(*third), "A000.TXT;1");
    EXPECT_EQ(iso_name_of(*second), "A001.TXT;1");
    EXPECT_EQ(iso_name_of(*first), "A.TXT;1");
    EXPECT_EQ(names(root), (strings{".", "..", "A.TXT;1", "A000.TXT;1", "A001.TXT;1"}));
    EXPECT_EQ(third->isorec.name_len[0], 10);
    EXPECT_EQ(third->isorec.length[0], 44);
}

TEST_F(Finish, RelaxedNamesNeverClashWithTheDotEntries) {
    // Relaxed characters keep ";": the names ";1" and ";7" have an empty
    // part before the version, like the identifier byte 0x00 of "." read as
    // text, yet "." and ".." keep their places and names.
    ctx.opts.iso_level = 4;
    ctx.opts.relaxed_filenames = 1;
    ctx.opts.omit_version_number = 1;
    ctx.opts.iso_name_limit = 207;
    file_node* one = add_file(root, ";1");
    add_file(root, ";7");
    ASSERT_EQ(finished(ctx, root), 0);
    const strings got = names(root);
    // Exactly four: finishing has added each dot entry once and has neither dropped nor replaced
    // an entry because of the odd names.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], ".");
    EXPECT_EQ(got[1], "..");
    EXPECT_EQ(root->entries->isorec.name[0], 0);
    EXPECT_EQ(root->entries->isorec.name_len[0], 1);
    EXPECT_EQ(root->entries->next->isorec.name[0], 1);
    EXPECT_EQ(iso_name_of(*one).substr(0, 1), ";");
}

TEST_F(Finish, RelaxedNameLikeDotDotIsRenamed) {
    // A relaxed host name made of the byte 0x01 alone reads as "..": the
    // file is renamed whatever its priority, ".." stays.
    ctx.opts.iso_level = 4;
    ctx.opts.relaxed_filenames = 1;
    ctx.opts.omit_version_number = 1;
    ctx.opts.iso_name_limit = 207;
    file_node* like_dotdot = add_file(root, "\x01");
    // The highest priority used here, which would win against an ordinary file; against ".." it
    // does not count.
    like_dotdot->priority = 32768;
    ASSERT_EQ(finished(ctx, root), 0);
    EXPECT_EQ(root->entries->next->isorec.name[0], 1);
    EXPECT_EQ(root->entries->next->name, "..");
    // Two literals, because a hexadecimal escape takes all the hex digits that follow: "\x01000"
    // would be read as a single character.
    EXPECT_EQ(iso_name_of(*like_dotdot), "\x01" "000");
}

TEST_F(Finish, ClashMessageAtVerbosityOne) {
    ctx.opts.verbose = 1;
    add_file(root, "a.txt");
    add_file(root, "A.TXT");
    testing::internal::CaptureStderr();
    ASSERT_EQ(finished(ctx, root), 0);
    // A.TXT was added last, so it is seen first and gives way on the tie. The message shows the
    // new ISO name, the path of the renamed file and, in brackets, the file that keeps the name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Using A000.TXT;1 for  /src/A.TXT (a.txt)\n");
}

TEST_F(Finish, HigherPriorityKeepsItsName) {
    // -d -N: the directory "DOCS" and the file "docs" share the name DOCS.
    ctx.opts.omit_period = 1;
    ctx.opts.omit_version_number = 1;
    dir_node* made = add_dir(root, "docs");
    made->self->priority = 32768;   // made by the program
    file_node* file = add_file(root, "DOCS");
    ASSERT_EQ(finished(ctx, root), 0);
    EXPECT_EQ(iso_name_of(*made->self), "DOCS");
    // With neither a period nor a version in the name, the three characters are simply put at its
    // end.
    EXPECT_EQ(iso_name_of(*file), "DOCS000");
}

TEST_F(Finish, PriorityWinsWhicheverIsSeenFirst) {
    file_node* file = add_file(root, "x.txt");
    file_node* made = add_file(root, "X.TXT");
    made->priority = 32768;
    // made is at the head of the list, so it is seen first; file clashes
    // with it later and is renamed despite being the current entry.
    ASSERT_EQ(finished(ctx, root), 0);
    EXPECT_EQ(iso_name_of(*made), "X.TXT;1");
    EXPECT_EQ(iso_name_of(*file), "X000.TXT;1");
}

TEST_F(Finish, UniqueNameShortening) {
    // Level 1: the root is cut to five characters.
    add_file(root, "abcdefgh.txt");
    add_file(root, "ABCDEFGH.TXT");
    // -l style limit: root + extension cut to limit - 3.
    ctx.opts.verbose = 0;
    ASSERT_EQ(finished(ctx, root), 0);
    // Eight characters leave no room for a suffix, so the first part is cut to ABCDE before 000 is
    // added, which makes eight again. The extension and version are kept.
    EXPECT_EQ(names(root), (strings{".", "..", "ABCDE000.TXT;1", "ABCDEFGH.TXT;1"}));
}

TEST_F(Finish, UniqueNameShorteningFullLength) {
    ctx.opts.full_iso9660_filenames = 1;
    const std::string host(30, 'q');   // 29 x Q + ".;1": the base is cut to make room for "."
    add_file(root, host);
    // Upper and lower case fold to the same ISO name, so the two files clash although both host
    // names are 30 characters long.
    add_file(root, std::string(30, 'Q'));
    ASSERT_EQ(finished(ctx, root), 0);
    // root + extension (".") longer than 31 - 3: root cut to 27.
    EXPECT_EQ(names(root), (strings{".", "..", std::string(27, 'Q') + "000.;1", std::string(29, 'Q') + ".;1"}));
}

TEST_F(Finish, UniqueNameCandidatesRunThroughLettersAndSkipTakenNames) {
    for (int i = 0; i < 12; ++i) add_file(root, i % 2 ? "a.txt" : "A.TXT");
    add_file(root, "a000.txt");   // seen first: the first candidate is taken
    ASSERT_EQ(finished(ctx, root), 0);
    const strings got = names(root);
    // Thirteen files: twelve want A.TXT;1 and one owns A000. Eleven of the twelve must be renamed.
    // A000 is skipped, the digits give A001 to A009, and the last place then goes on with letters,
    // A00A and A00B.
    const strings want{".", "..", "A.TXT;1", "A000.TXT;1", "A001.TXT;1", "A002.TXT;1", "A003.TXT;1",
                       "A004.TXT;1", "A005.TXT;1", "A006.TXT;1", "A007.TXT;1", "A008.TXT;1",
                       "A009.TXT;1", "A00A.TXT;1", "A00B.TXT;1"};
    EXPECT_EQ(got, want);
}

TEST_F(Finish, DirectoryCandidatesHaveNoVersion) {
    dir_node* a = add_dir(root, "sub");
    dir_node* b = add_dir(root, "SUB");
    ASSERT_EQ(finished(ctx, root), 0);
    // A directory's name has no version, so the suffix of the renamed one ends its name. The path
    // table is added up after the renaming and therefore counts the longer SUB000.
    EXPECT_EQ(iso_name_of(*a->self), "SUB");
    EXPECT_EQ(iso_name_of(*b->self), "SUB000");   // seen first, renamed on the tie
    // Path table: root 10, "SUB" 8 + 3 -> 12, "SUB000" 8 + 6 -> 14.
    EXPECT_EQ(ctx.path_table_bytes, 36u);
}

TEST_F(Finish, HiddenEntriesAreLeftAlone) {
    file_node* a = add_file(root, "a.txt");
    file_node* b = add_file(root, "A.TXT");
    b->flags |= HIDE_ISO;
    file_node* c = add_file(root, "c");
    c->flags |= HIDE_ISO;
    ASSERT_EQ(finished(ctx, root), 0);
    // b is hidden and takes no part in the search for clashes. Both entries may therefore keep the
    // same ISO name, as only one of them is written to the directory.
    EXPECT_EQ(iso_name_of(*a), "A.TXT;1");
    EXPECT_EQ(iso_name_of(*b), "A.TXT;1");
    // Hidden entries follow the visible ones, in the reverse of their
    // previous order (c was before b).
    strings got = names(root);
    EXPECT_EQ(got, (strings{".", "..", "A.TXT;1", "A.TXT;1", "C.;1"}));
    EXPECT_EQ(root->entries->next->next->next, b);
    EXPECT_EQ(root->entries->next->next->next->next, c);
    // The two dot entries and one visible record of 33 + 7 = 40 bytes. Hidden entries stay in the
    // list but add nothing to the size, so code that writes records must skip them just as the
    // size does.
    EXPECT_EQ(root->size, 34u + 34 + 40);
}

TEST_F(Finish, HiddenDirectoryIsNotFinishedButItsChildrenAre) {
    dir_node* hidden = add_dir(root, "hidden");
    // The directory is hidden by two flags: this one on the node stops its finishing, the one on
    // its entry keeps it out of the parent's listing. The tests set both together.
    hidden->flags |= DIR_HIDE_ISO;
    hidden->self->flags |= HIDE_ISO;
    dir_node* below = add_dir(hidden, "below");
    add_file(below, "x");
    ASSERT_EQ(finished(ctx, root), 0);
    // The list still begins with the only entry that was added; dot entries would have been put
    // before it.
    EXPECT_EQ(hidden->entries, below->self);   // no dots added
    EXPECT_EQ(hidden->size, 0u);
    EXPECT_EQ(names(below), (strings{".", "..", "X.;1"}));
    // Only the root's record is counted. An entry gets into the count while the list that holds it
    // is finished, and the hidden directory's list is not.
    EXPECT_EQ(ctx.path_table_bytes, 10u);   // BELOW's record lies in the unfinished list
}

TEST_F(Finish, TranslationTableBytes) {
    ctx.opts.translation_table = 1;
    add_file(root, "readme.txt", "F\treadme.txt\n");
    add_dir(root, "docs", "D\tdocs\n");
    add_file(root, "link", "L\tlink\t/etc/motd\n");
    file_node* hid = add_file(root, "hidden", "F\thidden\n");
    hid->flags |= HIDE_ISO;
    ASSERT_EQ(finished(ctx, root), 0);

    file_node* table = nullptr;
    for (file_node* e = root->entries; e; e = e->next)
        if (e->name == "TRANS.TBL") table = e;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(iso_name_of(*table), "TRANS.TBL;1");
    // The table is made by the program: it has the inode and device reserved for entries without a
    // host file, so the inode cache will not take it for a link, and a priority that lets it keep
    // its name in a clash with a host file.
    EXPECT_EQ(table->inode, GENERATED_INODE);
    EXPECT_EQ(table->device, NO_HOST_DEVICE);
    EXPECT_EQ(table->priority, 32768);
    EXPECT_EQ(table->isorec.flags[0], 0);

    // The identifier's column is 208 characters wide. The subtraction is unsigned, so the
    // identifier must not be longer than that.
    auto pad = [](const std::string& s) { return s + std::string(208 - s.size(), ' '); };
    // The lines follow the order of the ISO names, not that of the adding. Each has the type
    // letter, the padded identifier and then what the entry's own line holds after its letter. The
    // hidden file is not listed, nor is the table itself.
    const std::string want = "D " + pad("DOCS") + "\tdocs\n" + "L " + pad("LINK.;1") + "\tlink\t/etc/motd\n" +
                             "F " + pad("README.TXT;1") + "\treadme.txt\n";
    const std::string got(table->generated_contents().begin(), table->generated_contents().end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(table->size, want.size());
    EXPECT_EQ(table->real_size, want.size());
    // The size is kept in three places: as size, as real_size and in the record in both byte
    // orders. All have to agree with the contents, since readers take the length from the record.
    EXPECT_EQ(get_32_both(table->isorec.size), want.size());
    // The table's own entry is sorted in with the others, so it has to be made before the sort.
    // The hidden file follows at the end.
    EXPECT_EQ(names(root), (strings{".", "..", "DOCS", "LINK.;1", "README.TXT;1", "TRANS.TBL;1", "HIDDEN.;1"}));
    // Listed lines are released; the hidden one keeps its line.
    EXPECT_FALSE(root->find_entry("readme.txt")->has_table_line());
    EXPECT_TRUE(hid->has_table_line());
    EXPECT_EQ(table->flags & HIDE_JOLIET, 0u);
}

TEST_F(Finish, TranslationTableNameAndJolietHiding) {
    ctx.opts.translation_table = 1;
    ctx.opts.table_name = "names.lst";
    ctx.opts.hide_joliet_trans_tbl = 1;
    add_file(root, "a", "F\ta\n");
    ASSERT_EQ(finished(ctx, root), 0);
    const file_node* table = root->find_entry("names.lst");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(iso_name_of(*table), "NAMES.LST;1");
    EXPECT_NE(table->flags & HIDE_JOLIET, 0u);
    // One line: two bytes for the letter and space, 208 for the identifier's column, and three for
    // the tab, the name and the newline, 213 in all.
    EXPECT_EQ(table->size, 2u + 208 + 3);
}

TEST_F(Finish, NoTranslationTableWhereNothingIsListed) {
    ctx.opts.translation_table = 1;
    file_node* h = add_file(root, "hidden", "F\thidden\n");
    h->flags |= HIDE_ISO;
    dir_node* sub = add_dir(root, "sub");   // no table line: nothing listed in root but sub
    sub->self->flags |= HIDE_ISO;
    sub->flags |= DIR_HIDE_ISO;
    dir_node* old = add_dir(root, "old", "D\told\n");
    // A directory that already has an extent lies in the old session and is not written again, so
    // a new table in it would have no effect on its listing.
    old->extent = 40;   // written in an earlier session
    add_file(old, "x", "F\tx\n");
    dir_node* only_hidden = add_dir(root, "quiet", "D\tquiet\n");
    file_node* q = add_file(only_hidden, "q", "F\tq\n");
    // Its only file is hidden, so no line is left for a table.
    q->flags |= HIDE_ISO;
    dir_node* has_one = add_dir(root, "has");
    add_file(has_one, "TRANS.TBL", "F\tTRANS.TBL\n");
    add_file(has_one, "y", "F\ty\n");
    ASSERT_EQ(finished(ctx, root), 0);
    // Among the entries of the root, "hidden" and "sub" are hidden, but "old" has a line of its
    // own, and one line is enough for a table.
    EXPECT_NE(root->find_entry("TRANS.TBL"), nullptr);   // lists "old"
    EXPECT_EQ(old->find_entry("TRANS.TBL"), nullptr);
    EXPECT_EQ(only_hidden->find_entry("TRANS.TBL"), nullptr);
    int tables = 0;
    // Counted over the whole list, as find_entry would give one entry and not show a second of the
    // same name.
    for (const file_node* e = has_one->entries; e; e = e->next) tables += e->name == "TRANS.TBL";
    EXPECT_EQ(tables, 1);   // the host file named like the table stops a second one
}

TEST_F(Finish, NoTranslationTableInRelocationDir) {
    ctx.opts.translation_table = 1;
    dir_node* moved = add_dir(root, "rr_moved");
    moved->self->priority = 32768;
    // The directory that takes relocated trees gets no table, though its entry "deep" has a line
    // that would otherwise call for one.
    ctx.tree.relocation_dir = moved;
    add_dir(moved, "deep", "D\tdeep\n");
    ASSERT_EQ(finished(ctx, root), 0);
    EXPECT_EQ(moved->find_entry("TRANS.TBL"), nullptr);
}

// Sizes computed from given record lengths.
TEST_F(Finish, RecordNeverEndsAtSectorBoundary) {
    // Makes a directory whose entries carry nothing but a record length and gives back its size.
    // link is the address of the pointer to fill next, so the list keeps the order of the lengths,
    // which decides what falls at a sector's end.
    auto sized = [&](std::vector<int> lengths) {
        dir_node* d = ctx.tree.new_dir();
        file_node** link = &d->entries;
        for (int len : lengths) {
            file_node* e = ctx.tree.new_file();
            e->isorec.length[0] = static_cast<uint8_t>(len);
            *link = e;
            link = &e->next;
        }
        compute_directory_size(ctx, *d);
        return d->size;
    };
    // Ten records of 200 bytes fill 2000 of a sector's 2048, so the eleventh decides whether it
    // still fits.
    std::vector<int> ten(10, 200);
    std::vector<int> fits = ten;
    fits.push_back(46);   // ends at 2046: stays
    EXPECT_EQ(sized(fits), 2046u);
    std::vector<int> exact = ten;
    exact.push_back(47);   // leaves the last byte of the sector free: stays
    EXPECT_EQ(sized(exact), 2047u);
    std::vector<int> exact2 = ten;
    exact2.push_back(48);   // would fill the sector to its last byte: moves
    // 2000 + 48 is exactly 2048. The record starts in the next sector, and the 48 bytes left over
    // are counted: 2048 + 48 = 2096. A writer that used a different rule at this edge would not
    // fit the computed size.
    EXPECT_EQ(sized(exact2), 2048u + 48);
    exact2.push_back(34);
    EXPECT_EQ(sized(exact2), 2048u + 48 + 34);
    EXPECT_EQ(sized({}), 0u);
}

TEST_F(Finish, ContinuationBytes) {
    ctx.opts.rock_ridge = 1;
    // A CE entry alone: the signature, its length 28, version 1 and, at byte 20, the length of the
    // continuation area. Block and offset stay zero, as the size depends only on the length.
    auto ce_area = [](uint32_t len) {
        std::vector<uint8_t> area(28, 0);
        area[0] = 'C';
        area[1] = 'E';
        area[2] = 28;
        area[3] = 1;
        set_32_both(&area[20], len);
        return area;
    };
    dir_node* d = ctx.tree.new_dir();
    file_node** link = &d->entries;
    for (uint32_t len : {1001u, 1000u, 100u}) {
        file_node* e = ctx.tree.new_file();
        e->isorec.length[0] = 100;
        {
            const std::vector<uint8_t> area = ce_area(len);
            e->rr_area.assign_own(area.data(), area.size());
        }
        e->rr_area_length = 28;
        // The total is more than what lies in the record by len bytes; these go to the
        // continuation area.
        e->rr_total_length = 28 + len;
        *link = e;
        link = &e->next;
    }
    // Here the total equals the length in the record, so nothing lies outside it. The 500 in the
    // CE entry must then be left out of the sum, and the size expected below contains no trace of
    // it.
    file_node* plain = ctx.tree.new_file();   // area wholly in the record
    plain->isorec.length[0] = 100;
    const std::vector<uint8_t> plain_area = ce_area(500);
    plain->rr_area.assign_own(plain_area.data(), plain_area.size());
    plain->rr_area_length = 28;
    plain->rr_total_length = 28;
    *link = plain;
    compute_directory_size(ctx, *d);
    // 1001 -> 1002 (even); 1002 + 1000 = 2002; 2002 + 100 > 2047 -> 2048 + 100.
    EXPECT_EQ(d->continuation_bytes, 2148u);
    // Four records of 100 bytes. The continuation bytes are counted apart and do not enter the
    // directory's own size.
    EXPECT_EQ(d->size, 400u);
}

// Enough directories for the finishing to share them among threads (where
// the host has more than one processor): each is finished as the run's
// thread would, its rename messages printed directory by directory in the
// walk's order, the path table bytes added up.
TEST_F(Finish, ManyDirectoriesFinishedTogether) {
    ctx.opts.verbose = 1;
    constexpr int DIRECTORIES = 40;
    constexpr int NAMES = 10;
    std::vector<dir_node*> dirs;
    for (int d = 0; d < DIRECTORIES; ++d) {
        char dname[16];
        std::snprintf(dname, sizeof dname, "d%02d", d);
        dir_node* dir = add_dir(root, dname);
        // The host names differ only in a digit near their end, which the short ISO names lose.
        // All ten in a directory clash, so each directory has messages to print.
        for (int k = 0; k < NAMES; ++k) add_file(dir, "a-long-name-that-clashes-" + std::to_string(k) + ".data");
        dirs.push_back(dir);
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(finish_directories(ctx, root).value(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // An identifier of three characters takes 8 + 3 = 11 bytes, made even 12. With 10 for the root
    // that is 490, which comes out only if no thread's share is lost or counted twice.
    EXPECT_EQ(ctx.path_table_bytes, 10u + DIRECTORIES * 12u);
    std::size_t at = 0;
    for (dir_node* dir : dirs) {
        const strings listed = names(dir);
        EXPECT_EQ(listed.size(), NAMES + 2u);
        // A set drops duplicates, so equal sizes mean that each name in the directory is unique,
        // the dots included.
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << dir->whole_name;
        EXPECT_GT(dir->size, 0u);
        // This directory's renames come after the ones of the directories
        // before it.
        const std::string mine = "for  " + dir->whole_name + "/";
        const std::size_t first = err.find(mine);
        ASSERT_NE(first, std::string::npos) << dir->whole_name;
        // at is where the last message of the directory before begins. If two directories'
        // messages were mixed, one of these comparisons would fail.
        EXPECT_GE(first, at) << dir->whole_name;
        at = err.rfind(mine);
    }
}

TEST_F(Finish, RockRidgeBytesInRecordLength) {
    ctx.opts.rock_ridge = 1;
    file_node* e = add_file(root, "readme.txt");
    // Only the number of bytes matters here; the contents are not SUSP entries. An odd count shows
    // that the length is made even again after they are added.
    const std::vector<uint8_t> area(11, 0);
    e->rr_area.assign_own(area.data(), area.size());
    e->rr_area_length = 11;
    e->rr_total_length = 11;
    ASSERT_EQ(finished(ctx, root), 0);
    EXPECT_EQ(e->isorec.length[0], 58);   // 46 + 11 -> 57 -> 58
}

TEST_F(Finish, SortFailureIsReported) {
    ctx.opts.rock_ridge = 1;
    file_node* a = add_file(root, "same");
    file_node* b = add_file(root, "same");
    // The ISO names now differ while the Rock Ridge names remain equal, so renaming finds no clash
    // and the sort is the first to notice.
    set_iso_name(*b, "OTHER.;1");
    (void)a;
    testing::internal::CaptureStderr();
    // A sort error is counted in the result and printed, unlike a failure, which would come back
    // as an error and give -1 here.
    EXPECT_GT(finished(ctx, root), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("have the same Rock Ridge name 'same'.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to sort directory /src\n"), std::string::npos) << err;
    EXPECT_GT(root->size, 0u);   // the directory is still completed
}

TEST(FinishFailure, RecordOverflow) {
    test_context ctx;
    ctx.opts.rock_ridge = 1;
    dir_node* root = ctx.tree.new_dir();
    root->parent = root;
    root->self = ctx.tree.new_file();
    // The flags say that the dot entries are already there, so finishing adds none and "big" is
    // the only record to compute.
    root->flags = HAS_DOT | HAS_DOTDOT;
    ctx.tree.image_root = root;
    file_node* e = ctx.tree.new_file();
    e->name = "big";
    make_iso_name(ctx, "big", *e, false);
    const std::vector<uint8_t> area(230, 0);
    e->rr_area.assign_own(area.data(), area.size());
    e->rr_area_length = 230;
    e->rr_total_length = 230;
    root->push_entry(e);
    testing::internal::CaptureStderr();
    // "BIG.;1" has 6 characters: 33 + 6 = 39, made even 40, and 230 Rock Ridge bytes give 270. A
    // record's length is one byte, so anything over 255 cannot be stored.
    const result<int> r = finish_directories(ctx, root);
    // The failure is handed back and not printed, which leaves it to the caller to report it once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Fatal error - RR overflow (reclen 270) for file big\n");
}

TEST(FinishFailure, NoUniqueNameLeft) {
    test_context ctx;
    ctx.opts.verbose = 0;
    dir_node* root = ctx.tree.new_dir();
    root->parent = root;
    root->self = ctx.tree.new_file();
    root->flags = HAS_DOT | HAS_DOTDOT;
    ctx.tree.image_root = root;
    // 46656 candidates A000..AZZZ, plus the plain name: one more cannot be named.
    for (int i = 0; i < 46656 + 2; ++i) {
        file_node* e = ctx.tree.new_file();
        // Added first, so it is at the end of the list and is reached when the candidates have run
        // out. 46658 entries share one name: one may keep it, and 36 * 36 * 36 = 46656 suffixes
        // are one too few for the other 46657.
        e->name = i == 0 ? "last" : "a.txt";
        set_iso_name(*e, "A.TXT;1");
        // Equal priorities throughout, so that no entry is preferred and the order of the list
        // alone decides.
        e->priority = 32767;
        root->push_entry(e);
    }
    testing::internal::CaptureStderr();
    const result<int> r = finish_directories(ctx, root);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Unable to generate unique name for file last\n");
}

// Many directories are finished by several threads at once; a failure comes
// back as the one a single thread would have met first, in the walk's order,
// after the messages of the directories before it and of its own directory up
// to the failure, and none of those after it.
TEST_F(Finish, FirstFailureInWalkOrderWithTheMessagesBeforeIt) {
    ctx.opts.verbose = 1;
    ctx.opts.rock_ridge = 1;
    const std::vector<uint8_t> area(230, 0);
    for (int i = 0; i < 40; ++i) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "d%02d", i);
        dir_node* d = add_dir(root, leaf);
        add_file(d, "a.txt");
        add_file(d, "A.TXT");   // the same ISO name: one is renamed, with a message
        // Two directories fail. Whichever thread is done first, the result must be the failure of
        // the twentieth, so "later" may not appear in it.
        if (i == 20 || i == 30) {
            file_node* big = add_file(d, i == 20 ? "big" : "later");
            big->rr_area.assign_own(area.data(), area.size());
            big->rr_area_length = 230;
            big->rr_total_length = 230;
        }
    }
    testing::internal::CaptureStderr();
    const result<int> r = finish_directories(ctx, root);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "Fatal error - RR overflow (reclen 270) for file big\n");
    std::string expected;
    std::size_t at = 0;
    for (int i = 0; i <= 20; ++i) {
        char dir[24];
        std::snprintf(dir, sizeof dir, "/src/d%02d/", i);
        // The search goes on from the last hit, so the paths have to appear in the order of the
        // walk.
        const std::size_t found = err.find(dir, at);
        ASSERT_NE(found, std::string::npos) << "no message of " << dir << " in order:\n" << err;
        at = found;
    }
    EXPECT_EQ(err.find("/src/d21/"), std::string::npos) << err;
    std::size_t lines = 0;
    for (char c : err) lines += c == '\n';
    // One rename in each of the directories 0 to 20. Directory 20 has its message although it
    // fails, since names are made unique before record lengths are computed.
    EXPECT_EQ(lines, 21u) << err;
}

TEST(DirSort, RecordOrder) {
    test_context ctx;
    std::vector<file_node> nodes(7);
    const char* ids[] = {"AB;1", "A.B;1", "A;1", "B", "A.C;1", "A0;1", "A_;1"};
    file_node* head = nullptr;
    // Runs backwards because each node is put at the head: the list then has the order of ids. The
    // nodes lie in a vector that no longer grows, so the pointers stay valid.
    for (int i = 6; i >= 0; --i) {
        set_iso_name(nodes[i], ids[i]);
        nodes[i].isorec.name_len[0] = static_cast<uint8_t>(std::strlen(ids[i]));
        nodes[i].next = head;
        head = &nodes[i];
    }
    EXPECT_EQ(sort_directory_records(ctx, head, true), 0);
    strings got;
    for (file_node* e = head; e; e = e->next) got.push_back(iso_name_of(*e));
    // The version does not take part in the order, so "A;1" counts as "A" and comes first. Then
    // the byte values decide: period, digit, letter, underscore.
    EXPECT_EQ(got, (strings{"A;1", "A.B;1", "A.C;1", "A0;1", "AB;1", "A_;1", "B"}));
}

TEST(DirSort, VersionOnlyDifferenceIsAClash) {
    test_context ctx;
    file_node dot, dotdot, a, b;
    dot.isorec.name_len[0] = 1;
    dot.isorec.name[0] = 0;
    dotdot.isorec.name_len[0] = 1;
    dotdot.isorec.name[0] = 1;
    set_iso_name(a, "X.TXT;1");
    a.isorec.name_len[0] = 7;
    a.set_whole_name("/a");
    set_iso_name(b, "X.TXT;2");
    b.isorec.name_len[0] = 7;
    b.set_whole_name("/b");
    // The list starts out fully reversed, the dot entries at its end.
    b.next = &a;
    a.next = &dotdot;
    dotdot.next = &dot;
    file_node* head = &b;
    testing::internal::CaptureStderr();
    // X.TXT;1 and X.TXT;2 are the same name to the sort, which counts one error and names both
    // files. The list is sorted all the same.
    EXPECT_EQ(sort_directory_records(ctx, head, true), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("have the same ISO9660 name"), std::string::npos) << err;
    EXPECT_EQ(head, &dot);
    EXPECT_EQ(head->next, &dotdot);
}

TEST(DirSort, TooFewRecords) {
    test_context ctx;
    file_node only;
    only.isorec.name_len[0] = 1;
    file_node* head = &only;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sort_directory_records(ctx, head, true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Directory size too small (. or .. missing ??" "?)\n");
}

TEST(DirSort, ResourceForkPrecedesItsFile) {
    test_context ctx;
    file_node dot, dotdot, file, fork;
    dot.isorec.name_len[0] = 1;
    dotdot.isorec.name_len[0] = 1;
    dotdot.isorec.name[0] = 1;
    for (file_node* e : {&file, &fork}) {
        set_iso_name(*e, "F.;1");
        e->isorec.name_len[0] = 4;
    }
    // The link is what makes the equal identifiers acceptable: without it file and fork would be
    // reported as a clash.
    file.set_resource_fork_entry(&fork);
    dot.next = &file;
    file.next = &fork;
    fork.next = &dotdot;
    file_node* head = &dot;
    EXPECT_EQ(sort_directory_records(ctx, head, true), 0);
    // The fork was after its file and has been moved in front of it. ISO 9660 has the associated
    // file's record come first, and the reader of previous sessions relies on the same order.
    EXPECT_EQ(head->next->next, &fork);
    EXPECT_EQ(head->next->next->next, &file);
}

}  // namespace
}  // namespace talvane
