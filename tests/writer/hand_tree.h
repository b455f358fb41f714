// Test trees built by hand: directories and entries with ISO names, record
// lengths, directory sizes and path table bytes computed the way directory
// finishing does, without scanning a host tree.  Entries keep the order in
// which they are added ("." and ".." first).
#pragma once

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/run_context.h"
#include "core/encoding.h"
#include "../lib/test_context.h"

namespace talvane::test {

// Holds a context and a tree that tests extend with add_dir and add_file. After the last add,
// finish must run before sectors are assigned, and again if entries are added later. Nodes come
// from ctx.tree; the pointers returned here are for linking and checking.
struct hand_tree {
    test_context ctx;
    dir_node* root = nullptr;
    uint32_t next_inode = 100;

    hand_tree() {
        root = ctx.tree.new_dir();
        // Being its own parent lets add_dots give the root's ".." the root's own inode without a
        // special case.
        root->parent = root;
        root->whole_name = "/src";
        file_node* self = ctx.tree.new_file();
        self->name = ".";
        root->self = self;
        ctx.tree.image_root = root;
        // The recorded name of "." is one zero byte and that of ".." one byte of value 1. The
        // count constructor is needed because a "\0" literal would give an empty string.
        set_name(*self, std::string(1, '\0'));
        self->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        self->device = 1;
        self->inode = next_inode++;
        self->owner_dir = root;
        add_dots(root, self);
    }

    static void set_name(file_node& e, const std::string& iso) {
        e.isorec.name.assign(iso);
        e.isorec.name_len[0] = static_cast<uint8_t>(iso.size());
        set_16_both(e.isorec.volume_sequence_number, 1);
    }

    // "." is the self entry itself for the root (as the run makes it), a
    // copy for other directories.
    void add_dots(dir_node* d, file_node* self) {
        file_node* dot = d == root ? self : ctx.tree.copy_file(*self);
        dot->name = ".";
        dot->clear_whole_name();
        set_name(*dot, std::string(1, '\0'));
        dot->owner_dir = d;
        file_node* dotdot = ctx.tree.copy_file(*self);
        dotdot->name = "..";
        dotdot->clear_whole_name();
        set_name(*dotdot, std::string(1, '\1'));
        dotdot->owner_dir = d->parent;
        // A copy of self carries self's inode, so ".." needs its parent's instead. The parent's
        // self entry must be set by then, as the constructor does for the root before calling
        // add_dots.
        dotdot->inode = d->parent->self ? d->parent->self->inode : dotdot->inode;
        dot->next = dotdot;
        d->entries = dot;
    }

    std::unordered_map<dir_node*, file_node*> last_entry;
    std::unordered_map<dir_node*, dir_node*> last_child;

    void append_entry(dir_node* d, file_node* e) {
        // The reference into the map is null on the first append to a directory, and the list is
        // then walked once past the dot entries. Later appends go straight to the tail, which
        // keeps a directory with 65535 children quick to build.
        file_node*& last = last_entry[d];
        if (!last) {
            last = d->entries;
            while (last->next) last = last->next;
        }
        last->next = e;
        last = e;
    }

    dir_node* add_dir(dir_node* parent, const std::string& iso_name, uint16_t flags = 0) {
        dir_node* d = ctx.tree.new_dir();
        d->parent = parent;
        d->leaf_name = iso_name;
        d->whole_name = parent->whole_name + "/" + iso_name;
        d->depth = parent->depth + 1;
        d->flags = flags;
        file_node* self = ctx.tree.new_file();
        self->name = iso_name;
        self->set_whole_name(d->whole_name);
        set_name(*self, iso_name);
        self->isorec.flags[0] = ISO_FLAG_DIRECTORY;
        self->device = 1;
        self->inode = next_inode++;
        self->owner_dir = parent;
        // The entry needs its own hidden flag besides the directory's: finish_dir tests the entry
        // when sizing the parent and the directory when sizing its contents.
        if (flags & DIR_HIDE_ISO) self->flags |= HIDE_ISO;
        d->self = self;
        // A directory is linked twice, as a record in the parent's entry list and as a node in the
        // parent's child list. Both keep the order of adding.
        append_entry(parent, self);
        if (!parent->first_child) parent->first_child = d;
        else last_child[parent]->next = d;
        last_child[parent] = d;
        // Comes after the fields of self are filled in, because the dot entries are copies and
        // would miss later changes.
        add_dots(d, self);
        return d;
    }

    // An empty path means the file's place under the directory's whole_name. Inode 0 means a fresh
    // number, while passing the inode of another file makes a hard link to it.
    file_node* add_file(dir_node* d, const std::string& iso_name, uint32_t size, const std::string& path = "",
                        uint32_t inode = 0) {
        file_node* e = ctx.tree.new_file();
        e->name = iso_name;
        e->set_whole_name(path.empty() ? d->whole_name + "/" + iso_name : path);
        set_name(*e, iso_name);
        e->size = size;
        e->real_size = size;
        set_32_both(e->isorec.size, size);
        e->device = 1;
        e->inode = inode ? inode : next_inode++;
        e->owner_dir = d;
        append_entry(d, e);
        return e;
    }

    // Record lengths, directory sizes, continuation bytes and path table
    // bytes, the way finishing computes them.
    void finish() {
        // Starting from zero lets finish run again on a tree that has grown; directory sizes are
        // overwritten, but this total is added up.
        ctx.path_table_bytes = 0;
        finish_dir(root);
    }

    void finish_dir(dir_node* d) {
        if (!(d->flags & DIR_HIDE_ISO)) {
            uint32_t size = 0, cont = 0;
            for (file_node* e = d->entries; e; e = e->next) {
                if (e->flags & HIDE_ISO) continue;
                uint32_t n = e->isorec.name_len[0];
                uint32_t len = 33 + n;
                // A record is 33 bytes plus the name, made even before and after the rr area is
                // added. A two-letter name gives 35, rounded to 36.
                len = (len + 1) & ~1u;
                len += e->rr_area_length;
                len = (len + 1) & ~1u;
                e->isorec.length[0] = static_cast<uint8_t>(len);
                // The root's path table record is 8 bytes, a one-byte name and a pad byte. Other
                // dot entries are skipped below, as their directories are counted through their
                // named entries: "CC" adds 10 and a three-letter name 12.
                if (e == d->self && d == root) ctx.path_table_bytes += 10;
                else if (e->is_dir() && e->name != "." && e->name != "..") ctx.path_table_bytes += (8 + n + 1) & ~1u;
                for (uint32_t k = 0; k < extent_records(*e); ++k) {   // a record per part of the data
                    // A record may not cross a sector boundary, and one that would exactly fill
                    // the sector moves on too. At size 2014 a 34-byte record would reach 2048, so
                    // it starts at 2048 and the size becomes 2082.
                    if ((size % 2048) + len > 2047) size = (size + 2047) / 2048 * 2048;
                    size += len;
                }
                if (e->rr_total_length != e->rr_area_length) {
                    // CE entries of the area: length at byte 20.
                    std::size_t i = 0;
                    // Byte 2 of an rr entry is its length. A zero there ends the walk, since i
                    // would otherwise stop advancing.
                    while (i + 4 <= e->rr_area.size() && e->rr_area[i + 2] != 0) {
                        if (e->rr_area[i] == 'C' && e->rr_area[i + 1] == 'E') {
                            uint32_t l = get_32_le(&e->rr_area[i + 20]);
                            if ((cont % 2048) + l > 2047) cont = (cont + 2047) / 2048 * 2048;
                            cont += l;
                            cont = (cont + 1) & ~1u;
                        }
                        i += e->rr_area[i + 2];
                    }
                }
            }
            d->size = size;
            d->continuation_bytes = cont;
        }
        // Outside the hidden check, so directories below a hidden one still get their sizes.
        for (dir_node* c = d->first_child; c; c = c->next) finish_dir(c);
    }
};

}  // namespace talvane::test
