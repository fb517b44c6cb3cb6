#pragma once
// SZExtractor: unpacks a zip archive into a folder while its bytes arrive,
// without the archive ever being staged (libarchive's streaming zip reader,
// run on a thread of the extractor's own). Optionally checks the stream's
// SHA-1 in chunks of a fixed size against expected digests, and can be
// suspended and resumed later, across processes: its resumption state lives
// in the destination folder (kStateFileName), saved when it is suspended and
// now and again while it runs, so a killed process resumes too.
//
// Resuming starts again at the local header of the entry that was being
// unpacked: the offset a new extractor reports is where the caller's stream
// must continue. The chunk digests carry over, so a resumed stream is
// checked as a whole.
//
// Entries follow the archive copier's rules (no absolute names, no "..", no
// hard links, devices, fifos or sockets; nothing is written through a
// link). Symbolic links are written as they are, unless denyInvalidSymlinks
// refuses those that are empty, absolute or climb out of the destination.
//
// Each supplied buffer gets one answer, after the extractor is done with its
// bytes: an error, or none, and whether the archive has ended (the bytes after
// its last entry are then only hashed). A digest mismatch is reported in the
// answer to the buffer that completes the chunk, or at finish for a last
// chunk shorter than the chunk size. Answers come on the extractor's thread
// or on the caller's; none is given while a lock of the extractor is held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/archivecopier/archive_copier.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::archivecopier {

// Error codes of the extractor, in kErrorDomain beside the copier's.
enum SZErrorCode : int64_t {
    kErrorHashMismatch = 7,  // a chunk's digest differs, or there are more or fewer chunks than digests
    kErrorTruncated = 8,     // the stream ended before the archive did
    kErrorNotStreaming = 9,  // bytes after finish or suspend, or after the extractor failed
};

class SZExtractor {
  public:
    enum class HashType { kNone, kSHA1 };

    struct Options {
        HashType hashType = HashType::kNone;
        // One lowercase hexadecimal digest per chunk, in order.
        std::vector<std::string> expectedHashes;
        // Bytes per hashed chunk; the last chunk may be shorter.
        int64_t hashedChunkSize = 0;
        bool denyInvalidSymlinks = false;

        bool operator==(const Options &) const = default;
    };

    using SupplyCompletion = std::function<void(const std::optional<Error> &error, bool done)>;
    using FinishCompletion = std::function<void(const std::optional<Error> &error)>;
    using SuspendCompletion = std::function<void(int64_t offset, const std::optional<Error> &error)>;

    // The name of the resumption state inside the destination; it is removed
    // when the stream finishes well.
    static constexpr const char *kStateFileName = ".szextractor-state";

    // Makes destination (and its parents) when missing. resumptionOffset gets
    // the offset the stream continues from: 0 for a fresh stream, else what an
    // earlier extractor with the same options saved. Null with the error when
    // the folder cannot be made or the options are inconsistent (hashing with
    // no digests or a chunk size below 1).
    static std::shared_ptr<SZExtractor> create(const std::string &destination, const Options &options,
                                               int64_t *resumptionOffset, Error *error = nullptr);
    ~SZExtractor();
    SZExtractor(const SZExtractor &) = delete;
    SZExtractor &operator=(const SZExtractor &) = delete;

    // The bytes are copied; the completion is the buffer's answer.
    void supplyBytes(std::span<const uint8_t> bytes, SupplyCompletion completion);
    // The stream is complete: unpacking ends, the last chunk is checked.
    void finishStream(FinishCompletion completion);
    // Stops and saves the state; the answer is the offset to continue from.
    void suspendStream(SuspendCompletion completion);
    // Saves the state and goes on: should the process end before the stream
    // does, a new extractor continues from the answer's offset.
    void checkpointStream(SuspendCompletion completion);

    // Class-wide: every extractor logs what it does.
    static void setDebugLogging(bool enabled);

    struct Impl;

  private:
    explicit SZExtractor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::archivecopier
