// The boot catalog as a file of the tree: weights and exclusion prepared
// before scanning, the generated entry inserted after scanning.
#include <gtest/gtest.h>

#include <string>

#include "boot/eltorito.h"
#include "core/run_context.h"
#include "tree/rules.h"
#include "core/encoding.h"
#include "boot/boot_state.h"

namespace talvane {
namespace {

// Fixture with an empty image tree and El Torito switched on. A test fills in boot options, calls
// prepare_boot_catalog to turn them into weights and match patterns, and only then calls
// insert_boot_catalog, which relies on that state and on directories added through child().
class catalog_file : public ::testing::Test {
protected:
    run_context ctx;
    dir_node* root = nullptr;

    void SetUp() override {
        root = ctx.tree.new_dir();
        // The root is its own parent, so a walk up the tree ends here and not at a null pointer.
        root->parent = root;
        ctx.tree.image_root = root;
        ctx.opts.eltorito = 1;
    }
    dir_node* child(dir_node* parent, const std::string& leaf) {
        dir_node* d = ctx.tree.new_dir();
        d->leaf_name = leaf;
        d->parent = parent;
        d->depth = parent->depth + 1;
        parent->append_child(d);
        return d;
    }
    // start_alternate_boot_entry only arms the next current_boot_entry call to open a new entry,
    // so each call of this helper adds exactly one entry and leaves earlier ones untouched.
    void boot_image(const std::string& name) {
        start_alternate_boot_entry(ctx.opts);
        current_boot_entry(ctx.opts).boot_image = name;
    }
};

TEST_F(catalog_file, boot_images_get_weights) {
    // This rule exists before the catalog is prepared, so heavy.img must keep 50; the weight 1
    // goes only to boot images no rule has matched.
    add_sort_rule(ctx, "/src/heavy.img", 50);
    boot_image("isolinux/isolinux.bin");
    boot_image("heavy.img");
    boot_image("odd[1]*.img");
    prepare_boot_catalog(ctx, "/src");
    EXPECT_EQ(sort_weight_of(ctx, "/src/isolinux/isolinux.bin", 0), 1);
    EXPECT_EQ(sort_weight_of(ctx, "/src/heavy.img", 0), 50);
    EXPECT_EQ(sort_weight_of(ctx, "/src/odd[1]*.img", 0), 1);
    // The last argument is the weight returned when nothing matches. Read as a pattern,
    // odd[1]*.img would match odd1x.img and give 1; getting 0 back shows the brackets and the star
    // were taken literally.
    EXPECT_EQ(sort_weight_of(ctx, "/src/odd1x.img", 0), 0) << "the image path is not a pattern";
    EXPECT_EQ(sort_weight_of(ctx, "/src/isolinux/other.bin", 0), 0);
}

TEST_F(catalog_file, host_catalog_is_excluded_and_hidden_where_asked) {
    struct row {
        const char* catalog;
        const char* hide;          // ISO hide pattern or ""
        const char* hide_joliet;   // Joliet hide pattern or ""
        uint32_t flags;
    } rows[] = {
        {"boot.catalog", "", "", 0},
        {"boot.catalog", "boot.catalog", "", HIDE_ISO},
        {"isolinux/boot.cat", "/src/isolinux/*.cat", "isolinux/boot.cat", HIDE_ISO | HIDE_JOLIET},
        {"isolinux/boot.cat", "boot.cat", "*.cat", 0},   // the name is the whole catalog path
    };
    for (const row& r : rows) {
        // Each row gets its own context because patterns and flags pile up in it; a hide pattern
        // from one row would otherwise change the next.
        run_context c;
        c.opts.boot_catalog = r.catalog;
        if (*r.hide) add_match_pattern(c, r.hide, MATCH_HIDE_ISO);
        if (*r.hide_joliet) add_match_pattern(c, r.hide_joliet, MATCH_HIDE_JOLIET);
        // An entry without an image name ends the run in prepare_boot_catalog, so a name is set
        // even though only the catalog is examined.
        current_boot_entry(c.opts).boot_image = "b.img";
        prepare_boot_catalog(c, "/src");
        // The third row hides by host path in one tree and by image path in the other, and both
        // forms count. In the last row "*.cat" misses "isolinux/boot.cat" because the star does
        // not cross a slash.
        EXPECT_EQ(c.state<boot_state>().catalog_flags, r.flags) << r.catalog << " " << r.hide << " " << r.hide_joliet;
        EXPECT_TRUE(match_text(c, std::string("/src/") + r.catalog, MATCH_EXCLUDE));
        // One extra character must defeat the exclusion, which shows that the whole path is
        // compared and not just its beginning.
        EXPECT_FALSE(match_text(c, std::string("/src/") + r.catalog + "x", MATCH_EXCLUDE));
    }
}

TEST_F(catalog_file, host_paths_are_spelled_like_the_scanner) {
    // A source root with a trailing "/" and image paths with a leading or a
    // doubled "/" name the same host paths the scan produces.
    boot_image("/boot//x.img");
    ctx.opts.boot_catalog = "/isolinux/boot.cat";
    prepare_boot_catalog(ctx, "/src/");
    EXPECT_EQ(sort_weight_of(ctx, "/src/boot/x.img", 0), 1);
    EXPECT_EQ(ctx.state<boot_state>().catalog_host_path, "/src/isolinux/boot.cat");
    EXPECT_TRUE(match_text(ctx, "/src/isolinux/boot.cat", MATCH_EXCLUDE));
}

TEST_F(catalog_file, missing_image_name_stops) {
    // Touching the current entry creates it, so there is one entry with options but an empty image
    // name.
    current_boot_entry(ctx.opts).no_emulation = true;
    EXPECT_EXIT(prepare_boot_catalog(ctx, "/src"), testing::ExitedWithCode(255),
                "^talvane: Missing boot image name, use -eltorito-boot option.\n$");
}

TEST_F(catalog_file, sixty_four_entries_stop_before_scanning) {
    // The 2048-byte catalog has 64 slots of 32 bytes and the validation entry takes one, so 63
    // boot entries are the limit and the 64th must be refused.
    for (int i = 0; i < 64; ++i) boot_image("b.img");
    EXPECT_EXIT(prepare_boot_catalog(ctx, "/src"), testing::ExitedWithCode(1), "^Too many El Torito boot entries\n$");
}

TEST_F(catalog_file, inserted_entry) {
    dir_node* boot = child(root, "boot");
    // With no sort rule for the catalog, its weight follows its directory: 7 here gives the 9
    // expected below.
    boot->sort_weight = 7;
    ctx.opts.boot_catalog = "boot/boot.catalog";
    ctx.opts.translation_table = 1;
    boot_image("boot/x.img");
    prepare_boot_catalog(ctx, "/src");
    ASSERT_TRUE(insert_boot_catalog(ctx).ok());

    file_node* e = boot->entries;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, ctx.state<boot_state>().catalog_entry);
    EXPECT_EQ(boot->find_entry("boot.catalog"), e);
    EXPECT_EQ(e->name, "boot.catalog");
    EXPECT_EQ(e->owner_dir, boot);
    EXPECT_EQ(e->size, 2048u);
    EXPECT_EQ(e->real_size, 2048u);
    EXPECT_EQ(get_32_both(e->isorec.size), 2048u);
    // Right after insertion the entry has its full size but extent 0 and all-zero contents; only
    // the space is reserved at this point.
    EXPECT_EQ(get_32_both(e->isorec.extent), 0u);
    EXPECT_EQ(get_16_both(e->isorec.volume_sequence_number), 1u);
    EXPECT_EQ(e->isorec.flags[0], 0);
    EXPECT_EQ(e->inode, GENERATED_INODE);
    EXPECT_EQ(e->device, NO_HOST_DEVICE);
    EXPECT_EQ(e->flags, 0u);
    EXPECT_EQ(e->sort_weight, 9);
    EXPECT_TRUE(e->whole_name().empty());
    EXPECT_EQ(e->generated_contents(), std::vector<uint8_t>(2048, 0));
    EXPECT_TRUE(e->has_table_line());
    EXPECT_EQ(e->table_line(), "F\tboot.catalog\n");
    EXPECT_GT(e->isorec.name_len[0], 0);
    // The entry must hang under boot alone, with nothing added to the root.
    EXPECT_EQ(root->entries, nullptr);
}

TEST_F(catalog_file, sort_rule_weight_and_hidden_catalog) {
    ctx.opts.sorting = 1;
    ctx.opts.translation_table = 1;
    // No catalog path is set, so the default one in the root applies. The rule matches it by host
    // path, and its -5 replaces the weight derived from the directory.
    add_sort_rule(ctx, "/src/*.catalog", -5);
    add_match_pattern(ctx, "boot.catalog", MATCH_HIDE_ISO);
    boot_image("x.img");
    prepare_boot_catalog(ctx, "/src");
    ASSERT_TRUE(insert_boot_catalog(ctx).ok());
    file_node* e = root->entries;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sort_weight, -5);
    EXPECT_EQ(e->flags, HIDE_ISO);
    EXPECT_FALSE(e->has_table_line()) << "a hidden catalog has no translation-table line";
}

TEST_F(catalog_file, missing_catalog_directory_stops) {
    child(root, "boot");
    // The parent boot exists but nosuch does not. The message names the directory part of the
    // path, and the directory is not created on demand.
    ctx.opts.boot_catalog = "boot/nosuch/boot.catalog";
    boot_image("x.img");
    prepare_boot_catalog(ctx, "/src");
    EXPECT_EXIT(insert_boot_catalog(ctx), testing::ExitedWithCode(1),
                "^Uh oh, I cant find the boot catalog directory 'boot/nosuch'!\n"
                ".*: -c names a file inside the image, relative to its root; its directory must be in the image\n$");
}

}  // namespace
}  // namespace talvane
