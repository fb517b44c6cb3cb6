#pragma once
// The streaming extractor as a keyed-archive object: what travels between
// a client and the process that streams for it is how the extractor is
// set up (its destination and options), never a running extractor. The
// receiver decides what of it to trust and makes the extractor itself.

#include <memory>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/archivecopier/sz_extractor.h"
#include "platform/runtime/runtime.h"

namespace platform::archivecopier {

class QFSZExtractor : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS_NAMED(QFSZExtractor, platform::runtime::QFObject, "SZExtractor")

    // More digests than this in an archive are refused.
    static constexpr size_t kMaxHashes = 1 << 16;

    QFSZExtractor() = default;
    QFSZExtractor(std::string path, SZExtractor::Options options)
        : path_(std::move(path)), options_(std::move(options)) {}

    const std::string &path() const { return path_; }
    const SZExtractor::Options &options() const { return options_; }

    // Hashing with digests that are not 40 lowercase hexadecimal digits, a
    // chunk size below 1 or an unknown hash type is refused when decoding.
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::string path_;
    SZExtractor::Options options_;
};

}  // namespace platform::archivecopier
