// Directory finishing.
#include "tree/finish.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "core/run_context.h"
#include "core/signals_blocked.h"
#include "tree/dir_sort.h"
#include "tree/lookahead.h"
#include "tree/trans_table.h"
#include "tree/tree_ops.h"
#include "tree/unique_names.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "charset/charset_state.h"
#include "tree/scan_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;

uint32_t round_up_sector(uint32_t v) { return (v + SECTOR - 1) / SECTOR * SECTOR; }

bool is_dot_name(const file_node& e) { return e.name == "." || e.name == ".."; }

result<> ensure_dot_entries(run_context& ctx, dir_node& dir) {
    if ((dir.flags & HAS_DOT) && (dir.flags & HAS_DOTDOT)) return {};
    struct stat st = default_stat(ctx);
    st.st_mode = S_IFDIR | ctx.opts.new_dir_mode;
    st.st_nlink = 2;
    return add_dot_entries(ctx, &dir, st, st);
}

// Name and record lengths of every visible entry; their path table bytes
// are added to `path_table_bytes`.  `listed`: the entries in list order.
// Fails at the first record longer than 255 bytes.
result<> set_record_lengths(const run_context& ctx, dir_node& dir, const std::vector<file_node*>& listed,
                            uint32_t& path_table_bytes) {
    result<> status;
    visit_ahead(listed, [&](file_node* e) {
        if (!status || (e->flags & HIDE_ISO)) return;
        const bool dot = is_dot_name(*e);
        int name_len = 1;
        if (!dot) name_len = static_cast<int>(strnlen(reinterpret_cast<const char*>(e->isorec.name.data()), 207));
        e->isorec.name_len[0] = static_cast<uint8_t>(name_len);
        if (dot) {
            if (&dir == ctx.tree.image_root && e->name == ".") path_table_bytes += iso_pt::FIXED + 2;
        } else if (e->is_dir()) {
            path_table_bytes += static_cast<uint32_t>((iso_pt::FIXED + name_len + 1) & ~1);
        }
        const int reclen = record_length_for(ctx, *e, name_len);
        if (reclen > 255) {
            status = plain_failure(1, "Fatal error - RR overflow (reclen %d) for file %s\n", reclen, e->name.c_str());
            return;
        }
        e->isorec.length[0] = static_cast<uint8_t>(reclen);
    });
    return status;
}

// Sizes of the directory's records and continuation areas, from its
// entries in list order (hidden ones count for nothing).
void set_directory_size(const run_context& ctx, dir_node& dir, const std::vector<file_node*>& entries) {
    uint32_t size = 0;
    uint32_t cont = 0;
    const bool rr = ctx.opts.rock_ridge != 0;
    auto add_record = [&](const file_node* e, uint32_t len) {
        if (size % SECTOR + len > SECTOR - 1) size = round_up_sector(size);
        size += len;
        if (rr && e->rr_total_length != e->rr_area_length) {
            for_each_ce_entry(*e, [&](const uint8_t* ce) {
                const uint32_t l = get_32_both(ce + susp_ce::LENGTH);
                if (cont % SECTOR + l > SECTOR - 1) cont = round_up_sector(cont);
                cont += l;
                cont += cont & 1;
            });
        }
    };
    visit_ahead(entries, [&](const file_node* e) {
        if (e->flags & HIDE_ISO) return;
        add_record(e, e->isorec.length[0]);
        // The further records of a multi-extent file of this session: the
        // same length (and System Use bytes, whose continuation area is
        // shared), each under the sector rule.
        for (uint32_t k = extent_records(*e); k > 1; --k) {
            const uint32_t len = e->isorec.length[0];
            if (size % SECTOR + len > SECTOR - 1) size = round_up_sector(size);
            size += len;
        }
        // The further extents of a previous session's multi-extent file: records of the
        // entry's name with their own extents and System Use bytes.
        for (file_node* part = e->next_extent(); part; part = part->next_extent()) {
            part->isorec.length[0] = static_cast<uint8_t>(record_length_for(ctx, *part, e->isorec.name_len[0]));
            add_record(part, part->isorec.length[0]);
        }
    });
    dir.size = size;
    dir.continuation_bytes = cont;
}

// Finishing one directory, in steps: its names made unique, its records
// measured and sorted, its size.  The steps read the context only (the
// directory is theirs alone), so that workers can run them with a const view
// of it; a translation table, a new node of the run's store, is made and
// filled between them by the run's thread (finish_one).  The list is walked
// once; the passes before the sort take the entries from the vector, which
// can ask for them ahead (in a large directory the list jumps across memory).
struct directory_finish {
    std::vector<file_node*> listed;
    std::vector<file_node*> in_order;
    int sorted = 0;
};

result<> make_names_unique(const run_context& ctx, dir_node& dir, directory_finish& f, cache_tables& names) {
    f.listed = listed_entries(dir.entries);
    return resolve_name_clashes(ctx, dir, f.listed, names);
}

result<> order_records(const run_context& ctx, dir_node& dir, directory_finish& f, uint32_t& path_table_bytes) {
    TALVANE_TRY(set_record_lengths(ctx, dir, f.listed, path_table_bytes));
    f.sorted = sort_directory_records(ctx, dir.entries, &dir != ctx.tree.relocation_dir, dir.repeated_names != 0,
                                      &f.in_order, &f.listed);
    // The name index finds the first entry of a name in list order: a new
    // order changes that only where a name occurs twice.
    if (dir.repeated_names != 0) dir.reindex_entries();
    if (f.sorted > 0) message("Unable to sort directory %s\n", dir.whole_name.c_str());
    return {};
}

void size_directory(const run_context& ctx, dir_node& dir, const directory_finish& f, bool with_table) {
    // The sorted visible entries are the list's visible ones in order; the
    // table's record may have changed, and a failed sort hands none back.
    if (with_table || f.in_order.empty())
        compute_directory_size(ctx, dir);
    else
        set_directory_size(ctx, dir, f.in_order);
}

// One directory on the run's thread, with its "." and ".." entries and its
// translation table; returns the sort result.
result<int> finish_one(run_context& ctx, dir_node& dir, uint32_t& path_table_bytes) {
    TALVANE_TRY(ensure_dot_entries(ctx, dir));
    directory_finish f;
    TALVANE_TRY(make_names_unique(ctx, dir, f, ctx.state<scan_state>().caches));
    result<file_node*> made_table = create_translation_table(ctx, dir);
    if (!made_table) return std::move(made_table).error();
    file_node* table = *made_table;
    if (table) f.listed = listed_entries(dir.entries);
    TALVANE_TRY(order_records(ctx, dir, f, path_table_bytes));
    if (table) TALVANE_TRY(fill_translation_table(ctx, dir, *table));
    size_directory(ctx, dir, f, table != nullptr);
    return f.sorted;
}

// One directory on a worker (no translation tables, the dot entries made
// already), through a const view of the context.
result<int> finish_one_beside(const run_context& view, dir_node& dir, uint32_t& path_table_bytes,
                              cache_tables& names) {
    directory_finish f;
    TALVANE_TRY(make_names_unique(view, dir, f, names));
    TALVANE_TRY(order_records(view, dir, f, path_table_bytes));
    size_directory(view, dir, f, false);
    return f.sorted;
}

// Several threads finish directories at once where finishing one touches
// nothing outside it: a translation table is a new node, made from the
// run's store.  The directories are taken in batches; each thread keeps its
// own name cache, the messages of each directory and its failure, and the
// run's thread then prints the messages, adds the path table bytes and
// returns the first failure directory by directory in the walk's order, as
// if it had finished them alone.  A batch bounds the messages kept at once.
constexpr std::size_t BATCH = 4096;
constexpr std::size_t FEWEST_DIRECTORIES = 16;

struct finished_directory {
    std::string messages;
    uint32_t path_table_bytes = 0;
    int sorted = 0;
    std::optional<failure> failed;
    std::exception_ptr thrown;
};

result<int> finish_together(run_context& ctx, const std::vector<dir_node*>& order, unsigned helpers) {
    // Every "." and ".." first, in the walk's order.
    for (dir_node* d : order) TALVANE_TRY(ensure_dot_entries(ctx, *d));
    // What the workers read: the context through a const view, whose state
    // records exist before any worker starts (the character sets of the
    // names; the scan's record, whose name cache they leave alone).
    ctx.make_states<charset_state, scan_state>();
    const run_context& view = ctx;
    std::vector<finished_directory> done;
    for (std::size_t from = 0; from < order.size(); from += BATCH) {
        const std::size_t to = std::min(order.size(), from + BATCH);
        done.assign(to - from, finished_directory{});
        std::atomic<std::size_t> next{from};
        auto work = [&] {
            cache_tables names;
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < to;) {
                finished_directory& f = done[i - from];
                message_capture capture;
                try {
                    result<int> r = finish_one_beside(view, *order[i], f.path_table_bytes, names);
                    if (r)
                        f.sorted = *r;
                    else
                        f.failed = std::move(r).error();
                } catch (...) {
                    f.thrown = std::current_exception();
                }
                f.messages = std::move(capture.text);
            }
        };
        {
            std::vector<std::jthread> threads;
            const std::size_t wanted = std::min<std::size_t>(helpers, (to - from) / 2);
            {
                const all_signals_blocked blocked;
                for (std::size_t k = 0; k < wanted; ++k) {
                    try {
                        threads.emplace_back(work);
                    } catch (const std::system_error&) {
                        break;   // no thread to be had: fewer do the batch
                    }
                }
            }
            work();
        }
        for (finished_directory& f : done) {
            print_captured(f.messages);
            if (f.thrown) std::rethrow_exception(f.thrown);
            if (f.failed) return std::move(*f.failed);
            ctx.path_table_bytes += f.path_table_bytes;
            if (f.sorted > 0) return f.sorted;
        }
    }
    return 0;
}

}  // namespace

void compute_directory_size(const run_context& ctx, dir_node& dir) {
    set_directory_size(ctx, dir, listed_entries(dir.entries));
}

result<int> finish_directories(run_context& ctx, dir_node* first) {
    // Explicit stack: directory trees may be far deeper than the call stack.
    std::vector<dir_node*> order;
    std::vector<dir_node*> stack;
    if (first) stack.push_back(first);
    while (!stack.empty()) {
        dir_node* d = stack.back();
        stack.pop_back();
        if (d->next) stack.push_back(d->next);
        if (d->first_child) stack.push_back(d->first_child);
        if (!(d->flags & DIR_HIDE_ISO)) order.push_back(d);
    }
    const unsigned helpers = ctx.opts.translation_table ? 0 : lookup_pool::workers_for_host();
    if (helpers > 0 && order.size() >= FEWEST_DIRECTORIES) return finish_together(ctx, order, helpers);
    for (dir_node* d : order) {
        result<int> r = finish_one(ctx, *d, ctx.path_table_bytes);
        if (!r || *r > 0) return r;
    }
    return 0;
}

}  // namespace talvane
