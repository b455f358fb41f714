// The jigdo exporter: beside the image it writes a template (the image's
// bytes, compressed, except whole files that can be fetched elsewhere) and
// a .jigdo description naming those files by their MD5.  A file of the
// image is referenced instead of stored when the MD5 list holds an entry of
// the same size, base name and MD5.
//
// It attaches to the output sink as its image_data_observer: every write
// step's bytes reach pass_data, and the file copier asks match_file about
// each host file before copying it.  Calling order: create_files, start;
// then, in image order, pass_data for every write and, for each host file,
// classify followed (when it answers yes) by add_match before the file's
// sectors are written; last finish.
//
// The copier opens and checks each host file first and hands the open
// descriptor to match_file, so that what is digested is what is copied.
// A referenced file is read once by the exporter: that pass digests it for
// the MD5 comparison and, beside it, continues the image MD5 and SHA-1 over
// its bytes; add_match then takes over those digests, so the copier may
// copy the file without handing its bytes over (the in-kernel copy).  Every
// byte of the image thus reaches the image digests exactly once.  The image
// SHA-1 runs on a worker thread (sha1_stream) beside the MD5s, from the
// first image byte to finish.
//
// Failures are returned (status 1), with the message the run ends with;
// the exporter is of no further use after one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/output_sink.h"
#include "jigdo/checksum.h"
#include "jigdo/jigdo_output.h"
#include "jigdo/jigdo_rules.h"
#include "jigdo/jigdo_template.h"
#include "jigdo/md5_list.h"
#include "jigdo/sha1_stream.h"

namespace talvane {

struct jigdo_settings {
    std::string template_path;
    std::string jigdo_path;
    std::string md5_list_path;     // may be empty: no file is then referenced
    std::string image_name;        // for "Filename=": the -o name after its last "/"
    int min_file_size = 1024;
    jigdo_compression compression = jigdo_compression::gzip;
    int verbose = 1;
    const jigdo_pattern_list* exclude = nullptr;
    const jigdo_pattern_list* force = nullptr;
    const std::vector<jigdo_mapping>* mappings = nullptr;
};

class jigdo_exporter final : public image_data_observer {
public:
    explicit jigdo_exporter(jigdo_settings settings);
    ~jigdo_exporter() override;

    // Creates the .jigdo file, then the template, both under temporary names
    // that a failed run removes; false when either fails.
    bool create_files();
    // Gives both finished files their names (after finish(), once the image
    // is complete).  Fails when a rename fails.
    result<> commit_files();
    // jigdo_start: both checksum contexts, the template header, the MD5 list.
    // Fails when the contexts cannot be allocated, the header cannot be
    // written or the MD5 list cannot be read.
    result<> start();
    // jigdo_classify_file: whether the file (its `size` bytes from `offset`)
    // is referenced; if so its mirror name and MD5.
    // `fd`, when not -1, is the file already opened: its bytes are read
    // from there.  Fails when the file cannot be opened or read, or when it
    // is not found in the list although a -jigdo-force-md5 pattern names it.
    result<bool> classify(const std::string& path, uint64_t size, uint64_t offset, std::string& mirror_name,
                          uint8_t md5[MD5_LENGTH], int fd = -1);
    // jigdo_add_match: records a referenced file.  Fails when the file has
    // to be read again and cannot be, or the template cannot be written.
    result<> add_match(const std::string& path, const std::string& mirror_name, uint32_t sector_size, uint64_t size,
                       const uint8_t md5[MD5_LENGTH]);
    // jigdo_pass_data: stored image bytes.  Fails when the template cannot
    // be written.
    result<> pass_data(const uint8_t* data, std::size_t size);
    // jigdo_finish: the last data block, the description block, the
    // template closed, the .jigdo file written and closed.  Fails when a
    // file cannot be written.
    result<> finish();

    // image_data_observer
    result<> image_bytes(const uint8_t* data, std::size_t size) override { return pass_data(data, size); }
    result<bool> match_file(const std::string& path, uint64_t size, uint64_t offset, int fd = -1) override;
    result<> file_listed(const std::string& path, uint64_t size) override;

    bool finished() const { return finished_; }
    uint64_t image_bytes_seen() const { return image_bytes_; }
    const jigdo_template* template_file() const { return template_.get(); }
    std::size_t md5_entries() const { return md5_entries_.size(); }

private:
    // A classification pass that digested a file found in the list: the
    // image digests continued over its bytes, waiting for add_match.
    struct prepared_file {
        bool valid = false;
        std::string path;
        uint64_t size = 0;
        md5_state image_md5;   // its SHA-1 is image_sha1_'s candidate
        uint64_t rsync = 0;
        std::string mirror_name;
        uint8_t md5[MD5_LENGTH] = {};
    };

    // Reads the file once for its MD5, the continued image digests and the
    // rolling sum (into prepared_).
    result<> digest_candidate(const std::string& path, uint64_t size, uint64_t offset, uint8_t md5[MD5_LENGTH],
                              int fd);
    // The image digests over stored or referenced bytes.
    void add_image(const uint8_t* data, std::size_t size);
    result<> record_match(const uint8_t md5[MD5_LENGTH], uint64_t size, uint64_t rsync,
                          const std::string& mirror_name, uint32_t sector_size);
    result<> write_jigdo_file(const uint8_t image_md5[MD5_LENGTH], const uint8_t image_sha1[SHA1_LENGTH],
                              const uint8_t template_md5[MD5_LENGTH]);

    jigdo_settings settings_;
    jigdo_output jigdo_file_;
    jigdo_output template_out_;
    std::unique_ptr<checksum_set> image_sums_;   // its SHA-1 runs in image_sha1_ until finish
    sha1_stream image_sha1_;
    std::unique_ptr<checksum_set> template_sums_;
    std::unique_ptr<jigdo_template> template_;
    std::vector<md5_list_entry> md5_entries_;
    md5_list_index md5_index_;
    std::vector<uint8_t> read_buffer_;
    prepared_file prepared_;
    uint64_t image_bytes_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace talvane
