/*
 * Runs MD5 and SHA-1 over the image while dividing it between stored bytes, which go into the
 * template, and files that are only referenced by their MD5. A classification pass reads a
 * candidate file once and carries the image digests ahead over it in prepared_; add_match takes
 * these over when path and size agree, and otherwise reads the file again. Stored and referenced
 * bytes both advance image_bytes_ and the template's entries, so the calls have to come in image
 * order. At the end the template is completed before the .jigdo file, which records the template's
 * MD5 and size.
 */
#include "jigdo/jigdo_exporter.h"

#include <unistd.h>

#include <cstring>

#include "core/messages.h"
#include "jigdo/jigdo_text.h"

namespace talvane {

namespace {

// Host files are read through one buffer of this size.
constexpr std::size_t READ_PIECE = 128 * 1024;

}  // namespace

jigdo_exporter::jigdo_exporter(jigdo_settings settings)
    : settings_(std::move(settings)), jigdo_file_("jigdo file"), template_out_("jigdo template file") {}

jigdo_exporter::~jigdo_exporter() = default;

bool jigdo_exporter::create_files() {
    return jigdo_file_.create(settings_.jigdo_path) && template_out_.create(settings_.template_path);
}

// The template takes its name first: if that fails, the .jigdo file that refers to it is not
// renamed either.
result<> jigdo_exporter::commit_files() {
    TALVANE_TRY(template_out_.commit());
    return jigdo_file_.commit();
}

result<> jigdo_exporter::start() {
    image_sums_ = checksum_set_new((1 << CHECK_MD5) | (1 << CHECK_SHA1), "iso");
    if (!image_sums_) return plain_failure(1, "cannot allocate iso checksum contexts\n");
    template_sums_ = checksum_set_new(1 << CHECK_MD5, "template");
    if (!template_sums_) return plain_failure(1, "cannot allocate template checksum contexts\n");
    // The template is handed *template_sums_, so the set has to exist before it, and before the
    // header goes out.
    template_ = std::make_unique<jigdo_template>(template_out_, settings_.compression, *template_sums_);
    TALVANE_TRY(template_->write_header());
    if (!settings_.md5_list_path.empty()) {
        std::string error;
        if (!read_md5_list_file(settings_.md5_list_path, md5_entries_, error))
            return plain_failure(1, "%s", error.c_str());
        md5_index_.build(md5_entries_);
        if (settings_.verbose >= 1)
            message("parse_md5_list: added MD5 checksums for %d files\n", static_cast<int>(md5_entries_.size()));
    }
    read_buffer_.resize(READ_PIECE);
    // Set last, so that after a start that failed classify, pass_data and finish return without
    // touching sums or a template that may not exist.
    started_ = true;
    return {};
}

// Works on a copy of the image MD5 and a fork of the SHA-1, because it is not yet known whether
// the file will be referenced; if it is not, the image's own digests are where they were. On
// success prepared_ is filled but still not valid: classify marks it only after an entry's MD5
// agrees.
result<> jigdo_exporter::digest_candidate(const std::string& path, uint64_t size, uint64_t offset,
                                          uint8_t md5[MD5_LENGTH], int fd) {
    prepared_file& p = prepared_;
    p.valid = false;
    p.path = path;
    p.size = size;
    p.image_md5 = image_sums_->md5;
    image_sha1_.fork();
    md5_state file_md5;
    file_md5.start();
    uint8_t head[JIGDO_RSYNC_BLOCK];
    std::size_t head_fill = 0;
    int error = 0;
    const auto piece = [&](const uint8_t* data, std::size_t n) {
        // The rolling sum needs the file's first JIGDO_RSYNC_BLOCK bytes in one stretch, and they
        // may arrive over several pieces, so they are gathered here until head is full.
        if (head_fill < JIGDO_RSYNC_BLOCK) {
            std::size_t take = JIGDO_RSYNC_BLOCK - head_fill < n ? JIGDO_RSYNC_BLOCK - head_fill : n;
            std::memcpy(head + head_fill, data, take);
            head_fill += take;
        }
        // The same bytes enter two MD5s: the file's own, started fresh, and the image's, continued
        // from the current image position.
        md5_add_pair(file_md5, p.image_md5, data, n);
        image_sha1_.add_candidate(data, n);
    };
    file_read_result r = fd >= 0 ? read_descriptor_pieces(fd, offset, size, read_buffer_, piece, error)
                                 : read_file_pieces(path, offset, size, read_buffer_, piece, error);
    if (r == FILE_OPEN_FAILED) return plain_failure(1, "cannot open '%s': (%d)\n", path.c_str(), error);
    if (r == FILE_SHORT) return plain_failure(1, "cannot read from '%s'\n", path.c_str());
    file_md5.finish(md5);
    // A file shorter than the block is summed over just the bytes it has.
    p.rsync = rsync64_sum(head, head_fill);
    return {};
}

// Rules that need no reading come first: size, then the exclude list. Both return before the force
// check, so a small or excluded file does not fail the run over a force pattern. With
// min_file_size 1024, a file of 1023 bytes is ignored and one of 1024 goes on to the lookup.
result<bool> jigdo_exporter::classify(const std::string& path, uint64_t size, uint64_t offset, std::string& mirror_name,
                              uint8_t md5[MD5_LENGTH], int fd) {
    // Digests prepared for an earlier file continue from an earlier image position and must not be
    // taken over now.
    prepared_.valid = false;
    if (!started_) return false;
    if (size < static_cast<uint64_t>(settings_.min_file_size)) {
        if (settings_.verbose >= 2) message("Jigdo-ignoring file %s; it's too small\n", path.c_str());
        return false;
    }
    if (settings_.exclude) {
        if (const jigdo_pattern* p = settings_.exclude->first_match(path)) {
            if (settings_.verbose >= 2)
                message("Jigdo-ignoring file %s; it's covered in the exclude list by \"%s\"\n", path.c_str(),
                        p->text().c_str());
            return false;
        }
    }
    bool digested = false;
    const md5_list_entry* found = nullptr;
    result<> read;
    // The file is read only when an entry of its size and base name turns up, and once at most,
    // however many such entries there are. Returning true ends the search, false asks for the next
    // entry.
    md5_index_.find(size, base_name_of(path), [&](const md5_list_entry& e) {
        if (!digested) {
            read = digest_candidate(path, size, offset, md5, fd);
            digested = true;
            if (!read) return true;   // no further candidate
        }
        if (std::memcmp(e.md5, md5, MD5_LENGTH) != 0) return false;
        found = &e;
        return true;
    });
    // A failed read also ends the search with found unset, so it has to be told apart from a plain
    // miss before found is looked at.
    if (!read) return std::move(read).error();
    if (found) {
        mirror_name = found->name;
        prepared_.valid = true;
        // The name and MD5 are kept here as well as returned, because match_file drops its own
        // copies and file_listed needs them later.
        prepared_.mirror_name = found->name;
        std::memcpy(prepared_.md5, md5, MD5_LENGTH);
        return true;
    }
    if (settings_.force) {
        if (const jigdo_pattern* p = settings_.force->first_match(path))
            return plain_failure(1, "File %s should have matched an MD5 entry, but didn't! (Rule '%s')\n",
                                 path.c_str(), p->text().c_str());
    }
    return false;
}

result<> jigdo_exporter::add_match(const std::string& path, const std::string& mirror_name, uint32_t sector_size,
                                   uint64_t size, const uint8_t md5[MD5_LENGTH]) {
    // Path and size are compared so that digests prepared for one file are not taken over for
    // another.
    if (prepared_.valid && prepared_.path == path && prepared_.size == size) {
        // The classification pass already carried the image digests over
        // the file's bytes.
        image_sums_->md5 = prepared_.image_md5;
        image_sha1_.adopt();
        prepared_.valid = false;
        return record_match(md5, size, prepared_.rsync, mirror_name, sector_size);
    }
    // Without a prepared pass the file is read from its start and goes straight into the image
    // digests. The caller's md5 is recorded as given; it is not recomputed here.
    prepared_.valid = false;
    uint8_t head[JIGDO_RSYNC_BLOCK];
    std::size_t head_fill = 0;
    std::vector<uint8_t> buffer(32768);
    int error = 0;
    file_read_result r = read_file_pieces(
        path, 0, size, buffer,
        [&](const uint8_t* data, std::size_t n) {
            if (head_fill < JIGDO_RSYNC_BLOCK) {
                std::size_t take = JIGDO_RSYNC_BLOCK - head_fill < n ? JIGDO_RSYNC_BLOCK - head_fill : n;
                std::memcpy(head + head_fill, data, take);
                head_fill += take;
            }
            add_image(data, n);
        },
        error);
    if (r == FILE_OPEN_FAILED) return plain_failure(1, "cannot open '%s': %s\n", path.c_str(), std::strerror(error));
    if (r == FILE_SHORT) return plain_failure(1, "cannot read from '%s'\n", path.c_str());
    return record_match(md5, size, rsync64_sum(head, head_fill), mirror_name, sector_size);
}

// Shared end of both ways through add_match, entered when the image digests already cover the
// file's own bytes. The padding is digested, stored and counted here, so the caller must not send
// it through pass_data again.
result<> jigdo_exporter::record_match(const uint8_t md5[MD5_LENGTH], uint64_t size, uint64_t rsync,
                                      const std::string& mirror_name, uint32_t sector_size) {
    // With 2048-byte sectors a file of 5000 bytes leaves 904 in its last sector and gets 1144
    // zeros, 6144 in all; 4096 bytes get none. sector_size must not be zero.
    uint64_t pad = size % sector_size == 0 ? 0 : sector_size - size % sector_size;
    static const uint8_t zeros[2048] = {};
    // The zeros that complete the file's last sector are image bytes of the
    // next stored run.
    for (uint64_t left = pad; left > 0;) {
        std::size_t n = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
        add_image(zeros, n);
        left -= n;
    }
    image_bytes_ += size;
    // The file's entry has to precede the stored run that holds its padding, as the entries follow
    // image order.
    template_->add_referenced_file(md5, size, rsync, mirror_name);
    for (uint64_t left = pad; left > 0;) {
        std::size_t n = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
        TALVANE_TRY(template_->buffer_add(zeros, n));
        left -= n;
    }
    if (pad > 0) {
        template_->extend_stored_run(pad);
        image_bytes_ += pad;
    }
    return {};
}

// Bytes of a file whose prepared digests are adopted do not pass through here, since those digests
// already include them.
void jigdo_exporter::add_image(const uint8_t* data, std::size_t size) {
    image_sums_->md5.add(data, size);
    image_sha1_.add(data, size);
}

result<> jigdo_exporter::pass_data(const uint8_t* data, std::size_t size) {
    if (!started_ || size == 0) return {};
    add_image(data, size);
    image_bytes_ += size;
    TALVANE_TRY(template_->buffer_add(data, size));
    template_->extend_stored_run(size);
    return {};
}

result<bool> jigdo_exporter::match_file(const std::string& path, uint64_t size, uint64_t offset, int fd) {
    std::string mirror_name;
    uint8_t md5[MD5_LENGTH];
    return classify(path, size, offset, mirror_name, md5, fd);
}

result<> jigdo_exporter::file_listed(const std::string& path, uint64_t size) {
    if (!prepared_.valid) return {};
    // Copied out so that the references given to add_match do not point into prepared_, which it
    // modifies.
    std::string mirror_name = prepared_.mirror_name;
    uint8_t md5[MD5_LENGTH];
    std::memcpy(md5, prepared_.md5, MD5_LENGTH);
    return add_match(path, mirror_name, 2048, size, md5);
}

result<> jigdo_exporter::finish() {
    if (!started_ || finished_) return {};
    // The SHA-1 has been running outside the set, so its state is put back before the set is
    // finished and read.
    image_sums_->sha1 = image_sha1_.result();
    checksum_set_finish(*image_sums_);
    uint8_t image_md5[MD5_LENGTH] = {};
    uint8_t image_sha1[SHA1_LENGTH] = {};
    checksum_set_result(*image_sums_, CHECK_MD5, image_md5);
    checksum_set_result(*image_sums_, CHECK_SHA1, image_sha1);
    // Adding nothing makes the template write out its last, partly filled data block, which must
    // come before the description.
    TALVANE_TRY(template_->buffer_add(nullptr, 0));
    TALVANE_TRY(template_->write_description(image_bytes_, image_md5));
    // The template's MD5 can be completed only now that its last block is written.
    checksum_set_finish(*template_sums_);
    uint8_t template_md5[MD5_LENGTH] = {};
    checksum_set_result(*template_sums_, CHECK_MD5, template_md5);
    TALVANE_TRY(template_out_.close());
    TALVANE_TRY(write_jigdo_file(image_md5, image_sha1, template_md5));
    TALVANE_TRY(jigdo_file_.close());
    // Both files take their names in commit_files(), once the image is
    // complete: a failure before that leaves no jigdo file that describes an
    // image that did not come out right.
    finished_ = true;
    return {};
}

result<> jigdo_exporter::write_jigdo_file(const uint8_t image_md5[MD5_LENGTH],
                                          const uint8_t image_sha1[SHA1_LENGTH],
                                          const uint8_t template_md5[MD5_LENGTH]) {
    jigdo_description d;
    d.image_name = settings_.image_name;
    d.template_path = settings_.template_path;
    std::memcpy(d.template_md5, template_md5, MD5_LENGTH);
    d.template_bytes = template_->bytes();
    std::memcpy(d.image_md5, image_md5, MD5_LENGTH);
    std::memcpy(d.image_sha1, image_sha1, SHA1_LENGTH);
    d.image_bytes = image_bytes_;
    // Used when no mapping list was given: files are then listed under their mirror names.
    static const std::vector<jigdo_mapping> no_mappings;
    return jigdo_file_pieces(d, template_->entries(), settings_.mappings ? *settings_.mappings : no_mappings,
                             [this](std::string_view piece) { return jigdo_file_.write(piece.data(), piece.size()); });
}

}  // namespace talvane
