// Translation table files.
#include "tree/trans_table.h"

#include <cstring>

#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "tree/iso_names.h"
#include "tree/tree_ops.h"
#include "core/encoding.h"

namespace talvane {

namespace {

// Builds a directory's translation table in two passes. The first, create_translation_table,
// decides whether the directory needs one, adds up the line lengths and enters a table file of
// that size; the second, fill_translation_table, writes the lines in the order the list has by
// then. Both select entries through is_listed, so its answer for an entry must not change in
// between. Padding ISO names to a fixed width keeps the size independent of a name that changes
// after the first pass, up to 208 characters.
constexpr size_t NAME_FIELD = 208;

bool is_dot(const file_node& e) { return e.name == "." || e.name == ".."; }

// Whether the entry gets a line in the table.
bool is_listed(const run_context& ctx, const file_node& e) {
    if (!e.has_table_line() || e.table_line().empty() || is_dot(e) || (e.flags & HIDE_ISO)) return false;
    if ((ctx.opts.apple || ctx.opts.hfs || ctx.opts.resource_fork_entries) && (e.isorec.flags[0] & ISO_FLAG_ASSOCIATED))
        return false;
    return true;
}

}  // namespace

std::string translation_table_line(const std::string& table_line, const std::string& iso_name) {
    std::string line;
    line.reserve(table_line.size() + NAME_FIELD + 1);
    line += table_line.empty() ? ' ' : table_line[0];
    line += ' ';
    line += iso_name;
    if (iso_name.size() < NAME_FIELD) line.append(NAME_FIELD - iso_name.size(), ' ');
    if (table_line.size() > 1) line.append(table_line, 1, std::string::npos);
    return line;
}

result<file_node*> create_translation_table(run_context& ctx, dir_node& dir) {
    const settings& o = ctx.opts;
    if (!o.translation_table || &dir == ctx.tree.relocation_dir || dir.extent != 0) return nullptr;

    uint64_t size = 0;
    for (const file_node* e = dir.entries; e; e = e->next) {
        const std::string name = iso_name_of(*e);
        // The version suffix is cut before comparing, so NAMES.TBL;1 matches a table name of
        // NAMES.TBL.
        if (name.substr(0, name.find(';')) == o.table_name) return nullptr;   // one exists already
        // Letter, space and name field make 210 characters, and the letter is already counted in
        // the table line, hence 209. A table line of 12 characters gives a line of 221.
        if (is_listed(ctx, *e)) size += e->table_line().size() + 209;
    }
    if (size == 0) return nullptr;
    if (size > 0xffffffffULL) return plain_failure(1, "Translation table too large in %s\n", dir.whole_name.c_str());

    const struct stat& ds = default_stat(ctx);
    file_node* t = ctx.tree.new_file();
    t->name = o.table_name;
    t->isorec.flags[0] = 0;
    t->priority = 32768;
    iso_record_date(t->isorec.date, ds.st_mtime, ctx.clock);
    t->inode = GENERATED_INODE;
    t->device = NO_HOST_DEVICE;
    set_16_both(t->isorec.volume_sequence_number, static_cast<uint32_t>(o.volume_sequence_number));
    t->size = static_cast<uint32_t>(size);
    t->real_size = size;
    set_32_both(t->isorec.size, t->size);
    t->owner_dir = &dir;
    if (o.hide_joliet_trans_tbl) t->flags |= HIDE_JOLIET;
    make_iso_name(ctx, t->name, *t, false);
    if (o.rock_ridge || o.xa) {
        struct stat st = ds;
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(size);
        // The node joins the list only after this succeeds, so a failure leaves the directory's
        // list as it was.
        TALVANE_TRY(build_susp_area(ctx, "", t->name, *t, st, 0));
    }
    dir.push_entry(t);
    return t;
}

result<> fill_translation_table(run_context& ctx, dir_node& dir, file_node& table) {
    std::string text;
    text.reserve(table.size);
    for (file_node* e = dir.entries; e; e = e->next) {
        if (e == &table || !is_listed(ctx, *e)) continue;
        text += translation_table_line(e->table_line(), iso_name_of(*e));
        // Clearing the text also makes is_listed refuse the entry, so a table can be filled only
        // once: a second call would collect nothing and fail the size check below.
        e->clear_table_line();
    }
    if (text.size() != table.size)
        return plain_failure(1, "Translation table size mismatch %d %d\n", static_cast<int>(text.size()),
                             static_cast<int>(table.size));
    table.generated_contents().assign(text.begin(), text.end());
    return {};
}

}  // namespace talvane
