/*
 * Works out where each file of a DVD-Video's VIDEO_TS directory must start and how many sectors of
 * padding follow it, so that the sector numbers written in the IFO files hold on the disc.
 * compute_dvd_layout runs a layout_reader, which parses the manager IFO through read_ifo, checks
 * its title table, then handles the manager and the title sets in number order, since the table's
 * sorted starts bound each set. Each set turns IFO sector numbers and real file sizes into spans,
 * and place_set turns the spans into offsets and pads. Failures append text to the caller's
 * message string and yield no layout. The finished layout is queried by file name; dvd_sort_weight
 * separately ranks names so that a scan can follow the same disc order.
 */
#include "udf/dvd_layout.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/encoding.h"
#include "core/image_tree.h"
#include "core/run_context.h"

namespace talvane {

namespace {

constexpr uint64_t SECTOR = 2048;
// Sectors of the largest DVD (one side, two layers: DVD+R DL).
constexpr int64_t DVD_MAX_SECTORS = 4173824;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[1024];
    // The first vsnprintf uses up the argument list, so the list is started again before the
    // second pass for results that do not fit the 1024-byte buffer. The second string has one
    // extra byte for the terminator, which the final resize cuts off.
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Set 0 is the video manager, whose files have fixed names; title sets use two digits, so set 3
// gives VTS_03_0.IFO.
std::string ifo_name(int t) { return t == 0 ? std::string("VIDEO_TS.IFO") : format("VTS_%02d_0.IFO", t); }
std::string menu_name(int t) { return t == 0 ? std::string("VIDEO_TS.VOB") : format("VTS_%02d_0.VOB", t); }
std::string full_path(const std::string& path, const std::string& name) { return path + "/VIDEO_TS/" + name; }

// Big-endian read; on failure v keeps its former value, so callers must test the result before
// using it.
bool read_u16(dvd_file_source& f, uint64_t offset, uint32_t& v) {
    uint8_t b[2];
    if (!f.read_at(offset, b, 2)) return false;
    v = get_16_be(b);
    return true;
}

bool read_u32(dvd_file_source& f, uint64_t offset, uint32_t& v) {
    uint8_t b[4];
    if (!f.read_at(offset, b, 4)) return false;
    v = get_32_be(b);
    return true;
}

// Sectors a file occupies: its data is written in whole sectors.
int64_t sectors(uint64_t size) { return static_cast<int64_t>(size / SECTOR + (size % SECTOR != 0)); }

// A pad as the layout keeps it; false when it leaves the range of a pad.
bool to_pad(int64_t v, int32_t& pad) {
    // Only the upper end fails. A value below INT32_MIN is held at INT32_MIN and still counts as a
    // pad, and negative pads pass through unchanged.
    if (v > INT32_MAX) return false;
    pad = v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    return true;
}

// One file of a set in disc order, with the sectors the IFO tables give it
// (its span: from its start to the start of the next file of the set).
struct set_member {
    std::string name;
    bool present = false;
    uint64_t size = 0;
    // May differ from the sectors of the data: place_set turns the difference into padding.
    int64_t span = 0;
};

// Serves for a single run(), which moves the layout out. It keeps references to the directory, the
// path and the message string, so these must outlive it.
class layout_reader {
public:
    layout_reader(dvd_directory& dir, const std::string& path, std::string& messages)
        : dir_(dir), path_(path), messages_(messages) {}

    std::optional<dvd_layout> run() {
        std::optional<ifo_info> vmg = read_ifo(dir_, 0, messages_);
        if (!vmg) {
            messages_ += "Can't open VMG info.\n";
            return std::nullopt;
        }
        uint64_t size = 0;
        if (!stat_or_say("Can't stat %s\n", "VIDEO_TS.IFO", size)) return std::nullopt;

        // Title set k begins at the k-th distinct title start.
        starts_ = vmg->title_starts;
        // Several titles may share one title set, so duplicates are dropped: starts 500, 100, 500
        // become 100, 500, and set 1 begins at 100, set 2 at 500. start() relies on this order.
        std::sort(starts_.begin(), starts_.end());
        starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
        const int n = vmg->title_set_count;
        // Must pass before the sets are computed: start(k) indexes the table without a check, and
        // this guarantees exactly n entries.
        if (!titles_fit_title_sets(*vmg, n)) {
            messages_ += format("%s lists %d title sets, but its %d titles do not begin one in each of them\n",
                                full_path(path_, "VIDEO_TS.IFO").c_str(), n,
                                static_cast<int>(vmg->title_starts.size()));
            return std::nullopt;
        }

        layout_.title_set_count = n;
        // Index 0 holds the manager's pads, index t those of title set t.
        layout_.records.resize(static_cast<std::size_t>(n) + 1);
        if (!video_manager(*vmg, size, n, layout_.records[0])) return std::nullopt;
        for (int t = 1; t <= n; ++t)
            if (!title_set(t, n, layout_.records[static_cast<std::size_t>(t)])) return std::nullopt;
        // The layout is a member, not a local, so without the explicit move it would be copied.
        return std::move(layout_);
    }

private:
    // The title table must give every title set its own start: as many
    // distinct starts as title sets, each title's start being that of its
    // own title set.
    bool titles_fit_title_sets(const ifo_info& vmg, int n) const {
        if (static_cast<int>(starts_.size()) != n) return false;
        for (std::size_t i = 0; i < vmg.title_starts.size(); ++i) {
            // The search hits an exact match, as starts_ was built from these same values. With
            // starts 100, 500, a title at 500 lands on index 1 and so must carry title set number
            // 2.
            auto at = std::lower_bound(starts_.begin(), starts_.end(), vmg.title_starts[i]);
            if (static_cast<std::size_t>(at - starts_.begin()) + 1 != vmg.title_set_numbers[i]) return false;
        }
        return true;
    }

    // k counts from 1 and must not exceed the number of title sets; the result is in sectors from
    // the start of VIDEO_TS.IFO.
    int64_t start(int k) const { return starts_[static_cast<std::size_t>(k - 1)]; }

    // fmt must hold exactly one %s, which receives the full path; the directory's own error text
    // follows it in the messages.
    bool stat_or_say(const char* fmt, const std::string& name, uint64_t& size) {
        std::string error;
        if (dir_.file_size(name, size, error)) return true;
        messages_ += format(fmt, full_path(path_, name).c_str());
        messages_ += error + "\n";
        return false;
    }

    // For files that may be missing: the error text is dropped. Callers do not rely on size when
    // this returns false.
    bool exists(const std::string& name, uint64_t& size) {
        std::string error;
        return dir_.file_size(name, size, error);
    }

    // Returns false so that callers can report and fail in one expression.
    bool out_of_range(int t) {
        messages_ += format("Sector counts in %s are out of range.\n", full_path(path_, ifo_name(t)).c_str());
        return false;
    }

    bool pad(int64_t v, int32_t& out, int t) { return to_pad(v, out) || out_of_range(t); }

    // The backup of a set's IFO: present or not, and its size.
    set_member backup(int t) {
        set_member b;
        b.name = t == 0 ? std::string("VIDEO_TS.BUP") : format("VTS_%02d_0.BUP", t);
        b.present = exists(b.name, b.size);
        return b;
    }

    // Places the files of set t, which begins `set_start` sectors after
    // VIDEO_TS.IFO: each file with data starts where the spans before it
    // end, and the pad after it runs to the next file's start; a file
    // without data (absent or empty) leaves its span to the pad of the file
    // before it, so that the files after it still start where the IFO
    // tables say.  A DVD-Video is read from a DVD: IFO tables that place a
    // file beyond the largest DVD are not believed.
    bool place_set(int t, int64_t set_start, const std::vector<set_member>& members) {
        // Example: an IFO of 6 sectors with span 16, a menu of 10 with span 20 and an absent
        // backup with span 6, from start 0. The IFO gets offset 0 and pad 10, the menu offset 16
        // and pad 10; the backup has no data, so its 6 sectors raise the menu's pad to 16, and the
        // set ends at 36.
        int64_t offset = set_start;
        dvd_layout::file_place* carrier = nullptr;
        for (const set_member& m : members) {
            // Checked before the offset is narrowed to 32 bits below, which the DVD limit fits
            // easily.
            if (offset < 0 || offset > DVD_MAX_SECTORS) return out_of_range(t);
            const int64_t own = m.present ? sectors(m.size) : 0;
            const int64_t extra = m.span - own;
            if (own > 0) {
                dvd_layout::file_place& place = layout_.files[m.name];
                place.offset = static_cast<int32_t>(offset);
                place.pad = 0;
                carrier = &place;
            }
            if (extra != 0) {
                // Nothing precedes this file in the set, so no pad can take up its sectors.
                if (!carrier) return out_of_range(t);
                // The sum is formed in 64 bits and narrowed by pad(), so repeated additions cannot
                // wrap.
                if (!pad(int64_t(carrier->pad) + extra, carrier->pad, t)) return false;
            }
            offset += m.span;
        }
        // The loop tests only where files begin; this tests where the last span ends.
        if (offset < 0 || offset > DVD_MAX_SECTORS) return out_of_range(t);
        return true;
    }

    bool video_manager(const ifo_info& vmg, uint64_t ifo_size, int n, dvd_set_pads& r) {
        const int64_t i = sectors(ifo_size);
        const int64_t last = vmg.set_last_sector;
        // The last sector is counted from 0, so the set's length is one more.
        const int64_t l = last + 1;
        uint64_t size = 0;
        const bool has_menu = exists("VIDEO_TS.VOB", size);
        const uint64_t menu_size = has_menu ? size : 0;
        const int64_t m = sectors(menu_size);
        // The backup ends the set: the sectors of the .BUP (or, without one,
        // of the IFO it copies).
        const set_member bup = backup(0);
        const int64_t b = bup.present && bup.size > 0 ? sectors(bup.size) : i;
        int64_t ifo_span = 0;
        if (has_menu) {
            // The three files must fit into the length the IFO declares; a larger set length is
            // fine and becomes padding.
            if (l < i + b + m) {
                messages_ += "Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size";
                return false;
            }
            ifo_span = std::max<int64_t>(vmg.menu_vob_start, int64_t(vmg.ifo_last_sector) + 1);
        } else {
            if (l < i + b) {
                messages_ += "IFO is not of correct size aborting\n";
                return false;
            }
            // With room to spare, the backup is pushed to the end of the set: last 19 and a backup
            // of 6 sectors give a span of 14, leaving sectors 14 to 19. On an exact fit the IFO's
            // own last sector decides.
            ifo_span = l > i + b ? last - b + 1 : int64_t(vmg.ifo_last_sector) + 1;
        }
        int64_t menu_span = 0;
        if (has_menu) {
            if (!stat_or_say("calc: Can't stat %s\n", "VIDEO_TS.VOB", size)) return false;
            // The menu takes what lies between the IFO's span and the backup: last 99, IFO span 16
            // and backup 6 give 78, and 16 + 78 + 6 is the full 100 sectors.
            menu_span = last - ifo_span - b + 1;
        }
        // The backup's span reaches to the first title set, so a gap between the two becomes
        // padding. With start(1) at 120 in the example above it is 120 - 78 - 16 = 26; without
        // title sets it ends at the manager's last sector.
        const int64_t backup_span = n > 0 ? start(1) - menu_span - ifo_span : last - menu_span - ifo_span + 1;
        r.title_vob_count = 0;
        r.title_pad = 0;
        // These per-set pads count an absent backup as 0 sectors, so its whole span lands in
        // bup_pad. The per-file pads from place_set give that span to the preceding file instead.
        if (!pad(ifo_span - i, r.ifo_pad, 0) || !pad(has_menu ? menu_span - m : 0, r.menu_pad, 0) ||
            !pad(backup_span - (bup.present ? sectors(bup.size) : 0), r.bup_pad, 0))
            return false;
        std::vector<set_member> members;
        members.push_back({"VIDEO_TS.IFO", true, ifo_size, ifo_span});
        if (has_menu) members.push_back({"VIDEO_TS.VOB", true, menu_size, menu_span});
        members.push_back(bup);
        members.back().span = backup_span;
        return place_set(0, 0, members);
    }

    bool title_set(int t, int n, dvd_set_pads& r) {
        std::optional<ifo_info> vts = read_ifo(dir_, t, messages_);
        if (!vts) {
            messages_ += "Can't open VTS info.\n";
            return false;
        }
        const std::string ifo = ifo_name(t);
        uint64_t size = 0;
        if (!stat_or_say("calc: Can't stat %s\n", ifo, size)) return false;
        const uint64_t ifo_size = size;
        const int64_t i = sectors(size);
        const bool has_menu = exists(menu_name(t), size);
        // size still holds the IFO's size when there is no menu, hence the explicit 0.
        const uint64_t menu_size = has_menu ? size : 0;
        const int64_t m = sectors(menu_size);
        int64_t title = 0;
        std::vector<set_member> parts;
        // Stops at the first missing number: with parts 1, 2 and 4 present, only 1 and 2 count.
        // Each part's span starts as its own sectors, so no padding falls between parts.
        for (int p = 1; p <= 9; ++p) {
            set_member part;
            part.name = format("VTS_%02d_%d.VOB", t, p);
            if (!exists(part.name, part.size)) break;
            part.present = true;
            part.span = sectors(part.size);
            title += part.span;
            parts.push_back(std::move(part));
        }
        const bool has_title = !parts.empty();
        const set_member bup = backup(t);
        const int64_t b = bup.present && bup.size > 0 ? sectors(bup.size) : i;
        const int64_t last = vts->set_last_sector;
        const int64_t l = last + 1;
        if (l < i + b) {
            messages_ += "IFO is not of correct size aborting\n";
            return false;
        }
        // The size test above covers only the IFO and its backup; this one adds whichever VOBs
        // exist.
        if ((has_menu && has_title && l < m + title + i + b) || (!has_menu && has_title && l < i + b + title) ||
            (has_menu && !has_title && l < i + b + m)) {
            messages_ += "Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size";
            return false;
        }
        const int64_t menu_start = vts->menu_vob_start;
        const int64_t title_start = vts->title_vob_start;
        int64_t ifo_span = 0;
        if (!has_menu && !has_title)
            ifo_span = last - b + 1;
        else if (has_menu)
            // With title VOBs, and (the same rule) with a menu VOB alone: the
            // IFO part ends where the menu VOB begins.
            ifo_span = std::max<int64_t>(menu_start, int64_t(vts->ifo_last_sector) + 1);
        else
            // Without a menu the title VOBs begin where the IFO says.
            ifo_span = std::max<int64_t>(title_start, int64_t(vts->ifo_last_sector) + 1);
        int64_t menu_span = 0;
        if (has_menu) {
            // A menu start of 0 is accepted only for an empty menu file, whose span then stays 0.
            if (menu_start == 0) {
                if (m > 0) {
                    messages_ += format("%s/VIDEO_TS/VTS_%02i_0.IFO appears to be corrupted.\n", path_.c_str(), t);
                    return false;
                }
            } else if (has_title) {
                menu_span = title_start - menu_start;
            } else {
                // With a menu alone, the menu normally runs up to the backup: menu start 16, 10
                // menu sectors, backup 6 and last 39 give 39 - 6 - 16 + 1 = 18, so the backup
                // begins at 34. If the files already reach the set's last sector (31 here), the
                // distance to the title start is used.
                menu_span = last <= m + menu_start - 1 + b ? title_start - menu_start : last - b - menu_start + 1;
            }
            if (!stat_or_say("calc: Can't stat %s\n", menu_name(t), size)) return false;
        }
        int64_t title_span = 0;
        // What remains after the IFO, the menu and the backup belongs to the title VOBs taken
        // together.
        if (has_title) title_span = last - ifo_span - menu_span - b + 1;
        // The final set ends at its own last sector; the others run to the next set's start.
        // Starts 120 and 620 with spans 16, 20 and 450 leave 620 - 120 - 486 = 14 for the backup.
        const int64_t backup_span = t == n ? last - title_span - menu_span - ifo_span + 1
                                           : start(t + 1) - start(t) - title_span - menu_span - ifo_span;
        if (!stat_or_say("calc: Can't stat %s\n", ifo, size)) return false;
        // Taken here because the parts are moved into members further down.
        r.title_vob_count = static_cast<int>(parts.size());
        if (!pad(ifo_span - i, r.ifo_pad, t) || !pad(has_menu ? menu_span - m : 0, r.menu_pad, t) ||
            !pad(has_title ? title_span - title : 0, r.title_pad, t) ||
            !pad(backup_span - (bup.present ? sectors(bup.size) : 0), r.bup_pad, t))
            return false;
        // The parts of the title VOB follow each other; the last one's span
        // runs to the backup.
        if (has_title) parts.back().span += title_span - title;
        std::vector<set_member> members;
        members.push_back({ifo, true, ifo_size, ifo_span});
        if (has_menu) members.push_back({menu_name(t), true, menu_size, menu_span});
        for (set_member& part : parts) members.push_back(std::move(part));
        members.push_back(bup);
        members.back().span = backup_span;
        // Offsets inside the set are relative; adding the set's start makes them count from
        // VIDEO_TS.IFO, as for the manager.
        return place_set(t, start(t), members);
    }

    dvd_directory& dir_;
    const std::string& path_;
    std::string& messages_;
    std::vector<uint32_t> starts_;
    dvd_layout layout_;
};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

namespace {

// Borrows the bytes rather than copying them, so a source must not be used after its file is
// removed from the directory or replaced.
class memory_source final : public dvd_file_source {
public:
    explicit memory_source(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool read_at(uint64_t offset, uint8_t* out, std::size_t n) override {
        // Compares by subtraction, as offset + n could wrap for a huge offset.
        if (offset > bytes_.size() || bytes_.size() - offset < n) return false;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    const std::vector<uint8_t>& bytes_;
};

}  // namespace

void memory_dvd_directory::add_file(const std::string& name, std::vector<uint8_t> bytes) {
    // The size has to be taken before the bytes are moved away.
    sizes_[name] = bytes.size();
    files_[name] = std::move(bytes);
}

// Sizes are kept apart from contents: a name given only a size is reported by file_size, yet open
// returns nullptr for it. For a file with bytes this overrides the reported size until add_file is
// called again.
void memory_dvd_directory::set_size(const std::string& name, uint64_t size) { sizes_[name] = size; }

void memory_dvd_directory::remove(const std::string& name) {
    files_.erase(name);
    sizes_.erase(name);
}

bool memory_dvd_directory::file_size(const std::string& name, uint64_t& size, std::string& error) {
    auto it = sizes_.find(name);
    if (it == sizes_.end()) {
        error = "No such file or directory";
        return false;
    }
    size = it->second;
    return true;
}

std::unique_ptr<dvd_file_source> memory_dvd_directory::open(const std::string& name) {
    auto it = files_.find(name);
    if (it == files_.end()) return nullptr;
    return std::make_unique<memory_source>(it->second);
}

// Reads the few IFO fields the layout needs, all big-endian. For t = 0 that includes the title
// table; for a title set, the start of its title VOBs instead.
std::optional<ifo_info> read_ifo(dvd_directory& dir, int t, std::string& messages) {
    std::unique_ptr<dvd_file_source> f = dir.open(ifo_name(t));
    if (!f) {
        messages += "Failed to open VIDEO_TS.IFO\n";
        return std::nullopt;
    }
    uint8_t head[13];
    // Twelve bytes of signature are compared, but a file shorter than 13 bytes already fails here.
    if (!f->read_at(0, head, sizeof head)) {
        messages += "Failed to read VIDEO_TS.IFO\n";
        return std::nullopt;
    }
    if (std::memcmp(head, t == 0 ? "DVDVIDEO-VMG" : "DVDVIDEO-VTS", 12) != 0) {
        messages += "Giving up this is not a valid IFO file\n";
        return std::nullopt;
    }
    ifo_info info;
    uint32_t v = 0;
    // From here on ok carries the first failure through: later reads are skipped and one message
    // at the end covers them all.
    bool ok = read_u32(*f, 12, info.set_last_sector) && read_u32(*f, 28, info.ifo_last_sector) &&
              read_u32(*f, 192, info.menu_vob_start);
    if (ok && t == 0) {
        ok = read_u16(*f, 62, v);
        info.title_set_count = static_cast<uint16_t>(v);
        uint32_t table = 0;
        ok = ok && read_u32(*f, 196, table);
        uint32_t count = 0;
        // The table's position is given in sectors, so 1 means byte 2048; widening first keeps a
        // large sector number from wrapping.
        const uint64_t at = uint64_t(table) * SECTOR;
        ok = ok && read_u16(*f, at, count);
        // A count of 0 is valid and leaves both vectors empty. The count has 16 bits, so the
        // buffer stays below 800 KB.
        if (ok && count > 0) {
            // Twelve bytes per title after the 8-byte table header: title set
            // number at byte 6, start sector at byte 8.
            std::vector<uint8_t> entries(std::size_t(count) * 12);
            ok = f->read_at(at + 8, entries.data(), entries.size());
            if (ok) {
                info.title_starts.resize(count);
                info.title_set_numbers.resize(count);
                for (uint32_t k = 0; k < count; ++k) {
                    // For the second title (k = 1) the set number is at byte 18 of the buffer and
                    // the start sector at bytes 20 to 23.
                    info.title_set_numbers[k] = entries[12 * k + 6];
                    info.title_starts[k] = get_32_be(entries.data() + 12 * k + 8);
                }
            }
        }
    } else if (ok) {
        ok = read_u32(*f, 196, info.title_vob_start);
    }
    if (!ok) {
        messages += "Failed to read VIDEO_TS.IFO\n";
        return std::nullopt;
    }
    return info;
}

std::optional<dvd_layout> compute_dvd_layout(dvd_directory& dir, const std::string& path, std::string& messages) {
    return layout_reader(dir, path, messages).run();
}

// A name without a place, including a file of the set that holds no data, gets 0. The pad may be
// negative when a file is longer than its span.
int32_t dvd_file_pad(const dvd_layout& layout, const std::string& name) {
    auto it = layout.files.find(name);
    return it == layout.files.end() ? 0 : it->second.pad;
}

// Reports absence separately because 0 is a real offset, that of VIDEO_TS.IFO.
bool dvd_file_offset(const dvd_layout& layout, const std::string& name, int64_t& offset) {
    auto it = layout.files.find(name);
    if (it == layout.files.end()) return false;
    offset = it->second.offset;
    return true;
}

int32_t dvd_sort_weight(const run_context& ctx, const std::string& name, const dir_node& dir, int32_t default_weight) {
    if (name.empty() || (name[0] != 'A' && name[0] != 'V')) return default_weight;
    bool audio = false;
    bool titled = false;
    if (starts_with(name, "VIDEO_TS")) {
    } else if (starts_with(name, "VTS_")) {
        titled = true;
    } else if (starts_with(name, "AUDIO_TS")) {
        audio = true;
    } else if (starts_with(name, "ATS_")) {
        audio = true;
        titled = true;
    } else {
        return default_weight;
    }
    if (dir.parent != ctx.tree.image_root || &dir == ctx.tree.image_root || dir.leaf_name != "VIDEO_TS")
        return default_weight;
    int tt = 0;
    int p = 0;
    if (titled) {
        // Requires the form XXX_dd_d, so that the set number tt and part number p can be read from
        // fixed positions.
        if (name.size() < 8 || !digit(name[4]) || !digit(name[5]) || name[6] != '_' || !digit(name[7]))
            return default_weight;
        tt = (name[4] - '0') * 10 + (name[5] - '0');
        p = name[7] - '0';
    }
    if (name.size() < 8) return default_weight;
    // Both name forms are 8 characters before the extension. The rest must match exactly, so a
    // different case or a trailing suffix falls back to the default.
    const std::string rest = name.substr(8);
    // Audio names are lifted by 10000. Video weights run from 10000 (backup of set 99) to 11199,
    // so the two ranges cannot overlap.
    const int a = audio ? 10000 : 0;
    // The part number lowers the weight by at most 9, which keeps part 9 (11189 for set 0) above
    // the backup of the same set (11188).
    if (rest == (audio ? ".AOB" : ".VOB")) return a - 12 * tt - p + 11198;
    if (rest == ".IFO") return a - 12 * tt + 11199;
    if (rest == ".BUP") return a - 12 * tt + 11188;
    return default_weight;
}

}  // namespace talvane
