// The digest state must be saved and read back between processes, which
// only the plain SHA-1 interface allows.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "platform/archivecopier/sz_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/archivecopier/entry_writer.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::archivecopier {
namespace {

// One switch for the whole process; atomic because reader threads test it while any thread may set
// it.
std::atomic<bool> gDebug{false};

const log::Handle &logger() {
    static const log::Handle handle("com.ovrin.platform", "szextractor");
    return handle;
}

// How far the stream moves between two saves of the state while it runs.
constexpr int64_t kCheckpointInterval = 8 << 20;
// 1 MiB. loadState reads up to one byte more than this, which is how it tells a file that is too
// large from one that just fits.
constexpr size_t kMaxStateFileSize = 1 << 20;
// The fixed part of a zip local header; the name and the extra field follow it.
constexpr int64_t kLocalHeaderSize = 30;
// A state of another version is ignored and the stream starts again at 0, so raise this when the
// meaning of a saved field changes.
constexpr int kStateVersion = 1;

Error streamError(int64_t code, std::string text) { return Error::make(kErrorDomain, code, std::move(text)); }

Error posixError(int64_t code, const std::string &what, int err) {
    return Error(kErrorDomain, code,
                 {{Error::kDescriptionKey, Value(what + ": " + std::strerror(err))},
                  {"errno", Value(err)},
                  {Error::kUnderlyingKey, Error(kPOSIXErrorDomain, err).toValue()}});
}

// Lower case is required because closeChunk compares the text from hex() with the expected digest
// character by character.
bool isLowerHexDigest(const std::string &s) {
    return s.size() == 2 * SHA_DIGEST_LENGTH &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// High half first: the byte 0xA7 gives "a7".
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Written into the state file and compared as a whole by loadState, so a state saved under other
// digests, another chunk size or another link rule is not resumed.
Value optionsValue(const SZExtractor::Options &o) {
    Value::Array hashes;
    for (const auto &h : o.expectedHashes) hashes.emplace_back(h);
    return Value(Value::Dictionary{{"HashType", Value(int64_t(o.hashType == SZExtractor::HashType::kSHA1 ? 1 : 0))},
                                   {"Hashes", Value(std::move(hashes))},
                                   {"ChunkSize", Value(o.hashedChunkSize)},
                                   {"DenyInvalidSymlinks", Value(o.denyInvalidSymlinks)}});
}

// A link target that stays inside the destination, read from the folder
// holding the link (depth: how many folders below the destination it is).
bool linkStaysInside(const std::string &target, size_t depth) {
    if (target.empty() || target.front() == '/') return false;
    // Counted by the text alone. With depth 1, "../x" goes 1, 0, 1 and stays inside, while
    // "../../x" reaches -1 and is refused. The test is made at each step, so a target that climbs
    // out and comes back in is refused as well.
    int64_t level = int64_t(depth);
    size_t at = 0;
    while (at <= target.size()) {
        size_t end = target.find('/', at);
        if (end == std::string::npos) end = target.size();
        const std::string_view part(target.data() + at, end - at);
        if (part == "..") {
            if (--level < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++level;
        }
        at = end + 1;
    }
    return true;
}

// Bytes waiting for the reader, with the completion to call once it is done with them. The start
// is an offset in the whole stream, not in this run.
struct Buffer {
    std::shared_ptr<const Bytes> bytes;
    int64_t start = 0;
    SZExtractor::SupplyCompletion completion;
};

// The same bytes as in a Buffer, kept for the digest. Sharing ownership lets either side let go
// first: the digest can lag behind the reader, or the reader behind the digest.
struct Held {
    int64_t start = 0;
    std::shared_ptr<const Bytes> bytes;
    int64_t end() const { return start + int64_t(bytes->size()); }
};

// Where a stream can continue: the local header of an entry (or the end of
// the archive, when only the digest is left), with the digest up to there.
struct Snapshot {
    int64_t offset = 0;
    SHA_CTX ctx{};
    // Index of the chunk that ctx is part-way through; ctx covers just that chunk's bytes up to
    // offset.
    int64_t chunk = 0;
    bool done = false;
};

}  // namespace

// Two sides meet here. Callers push buffers with supplyBytes; one worker thread runs libarchive,
// which pulls them through readCallback and blocks when there are none. The mutex m guards the
// state they share. The destination, options, rootFd and base are set before the worker starts and
// do not change afterwards. Completions are gathered as closures under the lock and called after
// it is released, since they may call back into the extractor.
struct SZExtractor::Impl {
    std::string destination;
    Options options;
    int rootFd = -1;

    std::mutex m;
    std::condition_variable cv;
    // Apart from m, so that a slow disk does not hold up supplyBytes. It is taken without m held.
    std::mutex saveLock;  // one writer of the state file at a time

    int64_t base = 0;      // stream offset of this run's first byte
    int64_t supplied = 0;  // stream offset after the last byte supplied
    std::deque<Buffer> pending;
    // libarchive keeps reading from the memory it was given until it asks for more, so the front
    // buffer has to stay until the next readCallback.
    bool frontGiven = false;  // pending.front() is in the reader's hands
    std::deque<Held> held;    // bytes from hashPos on

    SHA_CTX ctx{};
    // Stream offset up to which the digest has taken the bytes. It moves forward even without
    // hashing, because it also decides which held bytes can be dropped.
    int64_t hashPos = 0;
    int64_t chunk = 0;

    // While this is false, supplies, finishes and suspends are answered on the calling thread, as
    // no reader is there to do it.
    bool workerRunning = false;
    bool reachedEnd = false;  // the archive's last entry is behind us
    bool eofGiven = false;    // the reader was told the stream ended
    bool finishing = false;
    bool stopping = false;
    bool closed = false;
    std::optional<Error> failure;
    // The newest place to resume from. It can be ahead of the one in the state file, which is
    // written less often.
    Snapshot snapshot;
    int64_t lastSaved = 0;
    FinishCompletion finishCompletion;
    SuspendCompletion suspendCompletion;
    std::thread worker;

    ~Impl() {
        if (rootFd >= 0) ::close(rootFd);
    }

    bool hashing() const { return options.hashType == HashType::kSHA1; }
    std::string statePath() const { return destination + "/" + kStateFileName; }

    // Call with m held. The first failure is kept, since later ones tend to follow from it, and
    // the reader is woken so that it stops waiting for bytes.
    void fail(Error e) {
        if (!failure) {
            if (gDebug) logger().notice("extraction into %s failed: %@", destination, e);
            failure = std::move(e);
        }
        cv.notify_all();
    }

    void closeChunk() {
        unsigned char digest[SHA_DIGEST_LENGTH];
        // SHA1_Final ends the context, so it is started afresh for the next chunk before anything
        // can return.
        SHA1_Final(digest, &ctx);
        SHA1_Init(&ctx);
        const size_t index = size_t(chunk++);
        if (index >= options.expectedHashes.size())
            return fail(streamError(kErrorHashMismatch, "the stream is longer than its digests cover"));
        if (hex(digest, sizeof digest) != options.expectedHashes[index])
            fail(streamError(kErrorHashMismatch, "the digest of chunk " + std::to_string(index) + " differs"));
    }

    // Feeds the held bytes up to `to` to the digest; the end of a chunk is
    // checked as it is passed. Bytes before the new position are let go.
    void advanceHash(int64_t to) {
        // Call with m held. Pieces and chunks end at different places, so each pass stops at
        // whichever comes first. With chunks of 100, a position of 250 in chunk 2 and a target of
        // 420 in one piece, it stops at 300 and 400 to check chunks 2 and 3, then at 420.
        to = std::min(to, supplied);
        while (hashPos < to && !held.empty()) {
            const Held &h = held.front();
            if (h.end() <= hashPos) {
                held.pop_front();
                continue;
            }
            int64_t stop = std::min(to, h.end());
            if (hashing()) {
                const int64_t chunkEnd = (chunk + 1) * options.hashedChunkSize;
                stop = std::min(stop, chunkEnd);
                SHA1_Update(&ctx, h.bytes->data() + (hashPos - h.start), size_t(stop - hashPos));
                hashPos = stop;
                if (hashPos == chunkEnd) closeChunk();
            } else {
                hashPos = stop;
            }
        }
        while (!held.empty() && held.front().end() <= hashPos) held.pop_front();
    }

    bool peek(int64_t pos, uint8_t *out, size_t n) const {
        // Copies n bytes from stream offset pos, joining pieces where a header straddles two of
        // them. False when some of the bytes have been dropped already or have not been supplied.
        for (const Held &h : held) {
            if (n == 0) break;
            if (pos >= h.end()) continue;
            if (pos < h.start) return false;
            const size_t take = std::min(n, size_t(h.end() - pos));
            std::memcpy(out, h.bytes->data() + (pos - h.start), take);
            out += take;
            pos += int64_t(take);
            n -= take;
        }
        return n == 0;
    }

    // The local header whose fields end exactly where the reader stands.
    std::optional<int64_t> findHeader(int64_t from, int64_t after) const {
        // The reader may have passed the rest of the previous entry before this header, so its
        // start has to be searched for. Bytes before hashPos are skipped, as the digest cannot go
        // back to them.
        for (int64_t x = std::max(from, hashPos); x + kLocalHeaderSize <= after; ++x) {
            uint8_t h[kLocalHeaderSize];
            if (!peek(x, h, sizeof h)) return std::nullopt;
            if (h[0] != 'P' || h[1] != 'K' || h[2] != 3 || h[3] != 4) continue;
            // Lengths of the name and the extra field, low byte first: 05 00 1C 00 gives 5 + 28 =
            // 33, so the header ends 63 bytes after x. Asking for an exact end at the reader's
            // position keeps a signature inside file data from being taken for a header.
            const int64_t names = int64_t(h[26] | h[27] << 8) + int64_t(h[28] | h[29] << 8);
            if (x + kLocalHeaderSize + names == after) return x;
        }
        return std::nullopt;
    }

    // The answer to a buffer the reader is done with (or that only feeds the
    // digest): a chunk it completes is checked first.
    std::function<void()> answer(Buffer b, std::optional<Error> refusal = std::nullopt) {
        // Call with m held; the outcome is settled here and the returned closure is run after
        // unlocking.
        const int64_t end = b.start + int64_t(b.bytes->size());
        if (!failure && !refusal) {
            // Past the last entry nobody else moves the digest, so the whole buffer goes in.
            // Before that, it goes only to the last full chunk: with chunks of 100 and an end of
            // 250, to 200. That lets this buffer's own answer report a wrong digest, and leaves
            // the bytes after 200 available for a snapshot.
            if (reachedEnd) {
                advanceHash(end);
            } else if (hashing()) {
                const int64_t boundary = end / options.hashedChunkSize * options.hashedChunkSize;
                if (boundary > hashPos) advanceHash(boundary);
            }
            // The chunk holding the buffer's last byte must have a digest. With three digests and
            // chunks of 100, an end of 300 gives index 2 and passes; 301 gives 3 and fails.
            // Buffers are not empty, so end - 1 lies within this one.
            if (hashing() && !failure && (end - 1) / options.hashedChunkSize >= int64_t(options.expectedHashes.size()))
                fail(streamError(kErrorHashMismatch, "the stream is longer than its digests cover"));
        }
        std::optional<Error> error = failure ? failure : refusal;
        const bool done = reachedEnd;
        return [completion = std::move(b.completion), error, done] {
            if (completion) completion(error, done);
        };
    }

    // Once the reader has stopped: buffers it never finished are refused
    // unless the archive had ended.
    std::vector<std::function<void()>> answerAll() {
        // Takes the buffers from under the reader, so it must not run while the reader can still
        // touch them. Answers come out in the order of supply.
        std::vector<std::function<void()>> answers;
        std::optional<Error> refusal;
        if (!reachedEnd) refusal = streamError(kErrorNotStreaming, "the stream was stopped");
        while (!pending.empty()) {
            Buffer b = std::move(pending.front());
            pending.pop_front();
            answers.push_back(answer(std::move(b), refusal));
        }
        frontGiven = false;
        return answers;
    }

    Value stateValue(const Snapshot &s) const {
        // The context is saved as its raw bytes, so it can be read back only where SHA_CTX has the
        // same layout; loadState checks the size and the counters.
        const auto *p = reinterpret_cast<const uint8_t *>(&s.ctx);
        return Value(Value::Dictionary{{"Version", Value(int64_t(kStateVersion))},
                                       {"Options", optionsValue(options)},
                                       {"Offset", Value(s.offset)},
                                       {"Chunk", Value(s.chunk)},
                                       {"Digest", Value(Bytes(p, p + sizeof s.ctx))},
                                       {"Done", Value(s.done)}});
    }

    std::optional<Error> saveState(const Snapshot &s) {
        std::lock_guard lock(saveLock);
        // Nothing has been gained at offset 0, so an older state is removed instead and the next
        // run starts from the beginning.
        if (s.offset == 0 && !s.done) {
            ::unlinkat(rootFd, kStateFileName, 0);
            return std::nullopt;
        }
        Error e;
        if (!plist::writeFileAtomically(statePath(), stateValue(s), plist::Format::Binary, &e, 0600)) return e;
        if (gDebug) logger().notice("saved the state of %s at %lld", destination, (long long)s.offset);
        return std::nullopt;
    }

    // A saved state that fits these options, checked field by field: it is
    // read back into the digest.
    std::optional<Snapshot> loadState() const {
        // Without waiting: the folder is the caller's, and a pipe put at the
        // state's name is no state, not something to wait on.
        const int fd = ::openat(rootFd, kStateFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        // One byte over the limit, so that a file of exactly the limit is accepted and a longer
        // one is noticed without reading it all.
        Bytes bytes(kMaxStateFileSize + 1);
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
            if (got == bytes.size()) break;
        }
        ::close(fd);
        if (got > kMaxStateFileSize) return std::nullopt;
        bytes.resize(got);
        const auto v = plist::parse(bytes);
        if (!v || !v->isDictionary()) return std::nullopt;
        const Value *version = v->get("Version"), *opts = v->get("Options"), *offset = v->get("Offset"),
                    *chunkValue = v->get("Chunk"), *digest = v->get("Digest"), *done = v->get("Done");
        if (!version || version->intValue(-1) != kStateVersion || !opts || !(*opts == optionsValue(options)) ||
            !offset || !offset->asInt() || !chunkValue || !chunkValue->asInt() || !digest || !digest->asData() ||
            !done || !done->isBool())
            return std::nullopt;
        Snapshot s;
        s.offset = *offset->asInt();
        s.chunk = *chunkValue->asInt();
        s.done = done->boolValue();
        if (s.offset < 0 || s.chunk < 0) return std::nullopt;
        if (digest->asData()->size() != sizeof s.ctx) return std::nullopt;
        std::memcpy(&s.ctx, digest->asData()->data(), sizeof s.ctx);
        if (hashing()) {
            const int64_t k = options.hashedChunkSize;
            // The offset must lie in the chunk named: with k = 100 and chunk 2, from 200 to 299.
            // An offset of 300 belongs to chunk 3, because advanceHash closes a chunk on reaching
            // its end. The division comes first so that chunk * k cannot overflow.
            if (s.chunk > INT64_MAX / k || s.offset < s.chunk * k || s.offset - s.chunk * k >= k) return std::nullopt;
            const uint64_t inChunk = uint64_t(s.offset - s.chunk * k);
            // The context's own counters must agree with the offset: 200 bytes into a chunk means
            // 1600 bits and 200 % 64 = 8 bytes waiting in the block. SHA1_Update uses num as an
            // index into that block, so a wrong value would take it out of bounds.
            const uint64_t bits = (uint64_t(s.ctx.Nh) << 32) | s.ctx.Nl;
            if (s.ctx.num >= SHA_CBLOCK || bits != inChunk * 8 || s.ctx.num != inChunk % SHA_CBLOCK)
                return std::nullopt;
        }
        return s;
    }

    // Called before the entry at headerAt is written, so a resumed stream begins with that entry
    // and writes it in full.
    void maybeCheckpoint(int64_t headerAt) {
        std::optional<Snapshot> save;
        {
            std::lock_guard lock(m);
            // Answering a buffer can carry the digest to a chunk end beyond this header. A context
            // cannot be wound back, so the earlier snapshot stays.
            if (headerAt < hashPos) return;  // the digest is already past it
            advanceHash(headerAt);
            if (failure || hashPos != headerAt) return;
            snapshot = Snapshot{headerAt, ctx, chunk, false};
            // The snapshot in memory moves at each usable header; the file is written once 8 MiB
            // have gone by since the last save here.
            if (headerAt - lastSaved >= kCheckpointInterval) {
                lastSaved = headerAt;
                save = snapshot;
            }
        }
        if (save) {
            // A failed save is only logged: the extraction itself is unharmed and goes on.
            if (auto e = saveState(*save)) logger().error("cannot save the state of %s: %@", destination, *e);
        }
    }

    static la_ssize_t readCallback(struct archive *a, void *client, const void **out) {
        auto *self = static_cast<Impl *>(client);
        std::unique_lock lock(self->m);
        // Being asked for more means the last buffer is used up, so its completion is called now;
        // a caller who waits for it before supplying more keeps the memory in use small. The lock
        // is let go meanwhile because the completion may call supplyBytes, which takes it.
        if (self->frontGiven) {
            Buffer b = std::move(self->pending.front());
            self->pending.pop_front();
            self->frontGiven = false;
            auto reply = self->answer(std::move(b));
            lock.unlock();
            reply();
            lock.lock();
        }
        self->cv.wait(lock, [&] { return !self->pending.empty() || self->finishing || self->stopping || self->failure; });
        // Tested before the pending buffers, so a stop or a failure leaves them unread. A finish,
        // by contrast, lets them drain first and then reports the end of the stream.
        if (self->failure || self->stopping) {
            archive_set_error(a, ECANCELED, "the stream was stopped");
            return -1;
        }
        if (self->pending.empty()) {
            // Remembered so that an error after this point is reported as a truncated stream and
            // not as a malformed archive.
            self->eofGiven = true;
            return 0;
        }
        self->frontGiven = true;
        *out = self->pending.front().bytes->data();
        return la_ssize_t(self->pending.front().bytes->size());
    }

    // libarchive counts from 0 in each run, so a resumed stream needs base added to give an offset
    // in the whole stream.
    int64_t position(struct archive *a) const { return base + archive_filter_bytes(a, 0); }

    // Only the reader's thread: the entry's bytes into place.
    std::optional<Error> writeEntry(struct archive *a, struct archive_entry *entry, EntryWriter &writer) {
        const char *rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const mode_t type = archive_entry_filetype(entry);
        auto parts = components(name);
        // The state file's name at the top level is reserved; an entry of that name would take the
        // place of the saved state.
        if (!parts || (parts->size() == 1 && parts->front() == kStateFileName))
            return posixError(kErrorUnsafeEntry, "refused an entry outside the destination: " + name, EPERM);
        if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
            return posixError(kErrorUnsafeEntry, "refused an entry that is no file, folder or link: " + name, EPERM);
        if (gDebug) logger().notice("unpacking %s into %s", name, destination);
        if (type == AE_IFDIR) {
            if (writer.parentOf(*parts, true) < 0) return posixError(kErrorWrite, "cannot make " + name, errno);
            return std::nullopt;
        }
        const int dir = writer.parentOf(*parts, false);
        if (dir < 0) return posixError(kErrorWrite, "cannot make the folder of " + name, errno);
        if (type == AE_IFLNK) {
            const char *rawTarget = archive_entry_symlink(entry);
            const std::string target = rawTarget ? rawTarget : "";
            // The depth leaves out the link's own name: "a/b/link" is read from two folders down.
            if (options.denyInvalidSymlinks && !linkStaysInside(target, parts->size() - 1))
                return posixError(kErrorUnsafeEntry, "refused a link that leads out of the destination: " + name, EPERM);
            if (target.empty()) return posixError(kErrorUnsafeEntry, "refused an empty link: " + name, EPERM);
            // A resumed stream writes the entry again.
            if (::unlinkat(dir, parts->back().c_str(), 0) != 0 && errno != ENOENT)
                return posixError(kErrorWrite, "cannot replace " + name, errno);
            if (::symlinkat(target.c_str(), dir, parts->back().c_str()) != 0)
                return posixError(kErrorWrite, "cannot make the link " + name, errno);
            return std::nullopt;
        }
        // Set-id and sticky bits are dropped, and an entry with no permission bits gets 0644 so
        // that its owner can read it.
        const mode_t mode = archive_entry_perm(entry) & 0777;
        const int fd = writer.openFile(dir, parts->back().c_str(), mode ? mode : 0644);
        if (fd < 0) return posixError(kErrorWrite, "cannot create " + name, errno);
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } closer{fd};
        uint64_t written = 0;
        for (;;) {
            const void *buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int d = archive_read_data_block(a, &buffer, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return readError(a);
            // Blocks have to move forward; one that starts before the end of the last would
            // overwrite bytes already in place.
            if (offset < 0 || uint64_t(offset) < written) return streamError(kErrorMalformed, "the archive is malformed");
            // Writing at the block's offset leaves a gap as a hole, which reads back as zeros.
            if (size && ::pwrite(fd, buffer, size, offset) != ssize_t(size))
                return posixError(kErrorWrite, "cannot write " + name, errno ? errno : EIO);
            written = uint64_t(offset) + size;
            std::lock_guard lock(m);
            // The digest follows the reader block by block, so a wrong chunk ends the entry here
            // instead of after the whole file.
            advanceHash(position(a));
            if (failure) return failure;
        }
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        // A hole at the end of a file yields no block. If 4096 bytes are declared and the last
        // block ended at 1000, the file is grown to 4096; it is not shortened.
        if (declared > 0 && uint64_t(declared) > written && ::ftruncate(fd, declared) != 0)
            return posixError(kErrorWrite, "cannot write " + name, errno);
        return std::nullopt;
    }

    // Takes m, so it must be called without it. The order matters: a stop or a failure reaches
    // libarchive as a plain read error, and the real cause has to win over the library's text.
    Error readError(struct archive *a) {
        std::lock_guard lock(m);
        if (failure) return *failure;
        if (stopping) return streamError(kErrorNotStreaming, "the stream was stopped");
        if (eofGiven) return streamError(kErrorTruncated, "the stream ended before the archive did");
        const char *why = archive_error_string(a);
        return streamError(kErrorMalformed, std::string("the archive is malformed: ") + (why ? why : "unknown"));
    }

    // The worker's whole life: for each entry the header, a possible checkpoint, then the
    // contents; once the loop ends, the buffers and requests still waiting are answered.
    void run() {
        std::optional<Error> error;
        struct archive *a = archive_read_new();
        if (!a) {
            error = streamError(kErrorOpen, "no archive reader");
        } else {
            archive_read_support_format_zip_streamable(a);
            if (archive_read_open(a, this, nullptr, &Impl::readCallback, nullptr) != ARCHIVE_OK) error = readError(a);
        }
        EntryWriter writer(rootFd);
        while (!error) {
            const int64_t before = position(a);
            {
                std::lock_guard lock(m);
                advanceHash(before);
                if (failure) break;
            }
            struct archive_entry *entry = nullptr;
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) {
                std::lock_guard lock(m);
                // An end reported after the supply ran out may just be a cut-off stream. Only an
                // end the reader found by itself counts as the archive's, and bytes after it
                // merely feed the digest.
                if (eofGiven) error = streamError(kErrorTruncated, "the stream ended before the archive did");
                else reachedEnd = true;
                break;
            }
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                error = readError(a);
                break;
            }
            const int64_t after = position(a);
            std::optional<int64_t> header;
            {
                std::lock_guard lock(m);
                header = findHeader(before, after);
            }
            if (header) maybeCheckpoint(*header);
            error = writeEntry(a, entry, writer);
        }
        // Freed before the answers, which let go of the buffers the reader may still point into.
        if (a) archive_read_free(a);

        std::vector<std::function<void()>> answers;
        std::function<void()> closing;
        {
            std::lock_guard lock(m);
            // Cleared under the same lock that empties the queue, so a supply arriving later is
            // answered by its own caller and no buffer is left behind unanswered.
            workerRunning = false;
            // The read error that a suspend or the destructor brings about is not a failure;
            // recorded as one, it would make every suspend in mid-stream answer with an error.
            if (error && !(stopping && !failure && error->code() == kErrorNotStreaming)) fail(*error);
            // Buffers come before the request: their answers can still move the digest and find a
            // mismatch that the finish has to report.
            answers = answerAll();
            closing = completeRequests();
        }
        for (auto &reply : answers) reply();
        if (closing) closing();
    }

    // With the lock held, once the reader has stopped: the answer to a
    // finish or suspend that is waiting.
    std::function<void()> completeRequests() {
        if (finishing && finishCompletion) {
            auto completion = std::move(finishCompletion);
            finishCompletion = nullptr;
            closed = true;
            if (!failure && !reachedEnd) fail(streamError(kErrorTruncated, "the stream ended before the archive did"));
            if (!failure) {
                advanceHash(supplied);
                if (hashing() && !failure) {
                    // The last chunk may be short. With chunks of 100 and 250 bytes, chunks 0 and
                    // 1 are closed already and the 50 bytes left are closed here, making three.
                    // With exactly 200 bytes nothing is open and two digests are expected.
                    if (hashPos > chunk * options.hashedChunkSize) closeChunk();
                    if (!failure && size_t(chunk) != options.expectedHashes.size())
                        fail(streamError(kErrorHashMismatch, "the stream is shorter than its digests cover"));
                }
            }
            std::optional<Error> error = failure;
            // Removed on success alone; after a failure the last saved state stays for another
            // try.
            if (!error) ::unlinkat(rootFd, kStateFileName, 0);
            return [completion, error] { completion(error); };
        }
        if (stopping && suspendCompletion) {
            auto completion = std::move(suspendCompletion);
            suspendCompletion = nullptr;
            closed = true;
            // At the archive's end everything supplied can be counted as done. In mid-stream the
            // last header's snapshot is used, so the offset answered can be well before what was
            // supplied, and the caller must supply again from there.
            if (!failure && reachedEnd) {
                advanceHash(supplied);
                if (!failure) snapshot = Snapshot{supplied, ctx, chunk, true};
            }
            std::optional<Error> error = failure;
            const Snapshot s = snapshot;
            // The closure runs after the lock is released, so the state is written without
            // blocking other calls, and the completion hears whether that worked.
            return [this, completion, error, s] {
                std::optional<Error> e = error;
                if (!e) e = saveState(s);
                completion(s.offset, e);
            };
        }
        return nullptr;
    }
};

std::shared_ptr<SZExtractor> SZExtractor::create(const std::string &destination, const Options &options,
                                                 int64_t *resumptionOffset, Error *error) {
    // Set first, so that each early return leaves it at 0.
    if (resumptionOffset) *resumptionOffset = 0;
    if (options.hashType == HashType::kSHA1) {
        if (options.expectedHashes.empty() || options.hashedChunkSize < 1 ||
            !std::all_of(options.expectedHashes.begin(), options.expectedHashes.end(), isLowerHexDigest)) {
            setError(error, streamError(kErrorOpen, "hashing needs SHA-1 digests and a chunk size"));
            return nullptr;
        }
    }
    if (!paths::makeDirectories(destination)) {
        setError(error, posixError(kErrorWrite, "cannot make " + destination, errno));
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->destination = destination;
    impl->options = options;
    impl->rootFd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (impl->rootFd < 0) {
        setError(error, posixError(kErrorWrite, "cannot open " + destination, errno));
        return nullptr;
    }
    SHA1_Init(&impl->ctx);
    if (auto s = impl->loadState()) {
        impl->ctx = s->ctx;
        impl->chunk = s->chunk;
        // All positions start at the saved offset, as if everything before it had been supplied
        // and hashed. The caller must go on from exactly this offset.
        impl->base = impl->supplied = impl->hashPos = impl->lastSaved = s->offset;
        impl->reachedEnd = s->done;
        impl->snapshot = *s;
    } else {
        // Until the first header is found, a suspend answers offset 0 with a fresh digest.
        impl->snapshot.ctx = impl->ctx;
    }
    if (gDebug)
        logger().notice("extracting into %s from offset %lld", destination, (long long)impl->base);
    if (resumptionOffset) *resumptionOffset = impl->base;
    // With the archive's end already behind it, just the digest is left, and that needs no reader.
    if (!impl->reachedEnd) {
        impl->workerRunning = true;
        // The thread shares ownership of the Impl, so it stays valid even if the extractor is
        // destroyed from one of the worker's own completions.
        impl->worker = std::thread([impl] { impl->run(); });
    }
    return std::shared_ptr<SZExtractor>(new SZExtractor(std::move(impl)));
}

SZExtractor::~SZExtractor() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(impl_->m);
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    if (impl_->worker.joinable()) {
        // Dropped from one of its own answers: the reader ends on its own.
        if (impl_->worker.get_id() == std::this_thread::get_id()) impl_->worker.detach();
        else impl_->worker.join();
    }
    {
        std::lock_guard lock(impl_->m);
        // Still running here means the worker was detached just above; it then answers the
        // remaining buffers itself.
        if (!impl_->workerRunning) answers = impl_->answerAll();
    }
    for (auto &reply : answers) reply();
}

void SZExtractor::supplyBytes(std::span<const uint8_t> bytes, SupplyCompletion completion) {
    std::function<void()> reply;
    {
        std::lock_guard lock(impl_->m);
        Impl &s = *impl_;
        if (s.closed || s.finishing || s.stopping) {
            reply = [completion] {
                if (completion) completion(streamError(kErrorNotStreaming, "the stream is closed"), false);
            };
        } else if (s.failure) {
            reply = [completion, e = s.failure] {
                if (completion) completion(e, false);
            };
        } else if (bytes.empty()) {
            // An empty buffer must not reach the reader: a read of 0 bytes means the end of the
            // stream to libarchive.
            reply = [completion, done = s.reachedEnd] {
                if (completion) completion(std::nullopt, done);
            };
        } else {
            // The bytes are copied, so the caller's memory is needed only for the length of this
            // call.
            Buffer b{std::make_shared<const Bytes>(bytes.begin(), bytes.end()), s.supplied, std::move(completion)};
            s.held.push_back(Held{b.start, b.bytes});
            s.supplied += int64_t(bytes.size());
            if (s.workerRunning) {
                s.pending.push_back(std::move(b));
                s.cv.notify_all();
            } else {
                // Without a failure or a stop, a reader that has ended means the archive's end was
                // reached, so these bytes are only hashed and answered at once.
                reply = s.answer(std::move(b));
            }
        }
    }
    if (reply) reply();
}

void SZExtractor::finishStream(FinishCompletion completion) {
    std::function<void()> reply;
    {
        std::lock_guard lock(impl_->m);
        Impl &s = *impl_;
        if (s.closed || s.finishing || s.stopping) {
            reply = [completion] {
                if (completion) completion(streamError(kErrorNotStreaming, "the stream is closed"));
            };
        } else {
            s.finishing = true;
            // completeRequests takes an empty function to mean that nobody is waiting, so a
            // missing completion is replaced by one that does nothing.
            s.finishCompletion = completion ? std::move(completion) : [](const std::optional<Error> &) {};
            s.cv.notify_all();
            if (!s.workerRunning) reply = s.completeRequests();
        }
    }
    if (reply) reply();
}

void SZExtractor::suspendStream(SuspendCompletion completion) {
    std::function<void()> reply;
    {
        std::lock_guard lock(impl_->m);
        Impl &s = *impl_;
        if (s.closed || s.finishing || s.stopping) {
            // A refused suspend still tells the offset of the latest snapshot.
            reply = [completion, offset = s.snapshot.offset] {
                if (completion) completion(offset, streamError(kErrorNotStreaming, "the stream is closed"));
            };
        } else {
            s.stopping = true;
            s.suspendCompletion = completion ? std::move(completion) : [](int64_t, const std::optional<Error> &) {};
            s.cv.notify_all();
            if (!s.workerRunning) reply = s.completeRequests();
        }
    }
    if (reply) reply();
}

void SZExtractor::checkpointStream(SuspendCompletion completion) {
    Snapshot s;
    std::optional<Error> error;
    {
        std::lock_guard lock(impl_->m);
        Impl &x = *impl_;
        // The stream goes on after this. Past the archive's end the snapshot is brought up to the
        // last byte supplied; before it, the latest header's snapshot is saved, which can lie
        // behind what the reader has unpacked.
        if (!x.failure && x.reachedEnd && !x.closed) {
            x.advanceHash(x.supplied);
            if (!x.failure) x.snapshot = Snapshot{x.supplied, x.ctx, x.chunk, true};
        }
        s = x.snapshot;
        if (x.closed) error = streamError(kErrorNotStreaming, "the stream is closed");
        else error = x.failure;
    }
    // A stream that has failed or is closed saves nothing here, so the state on disk stays as it
    // was.
    if (!error) error = impl_->saveState(s);
    if (completion) completion(s.offset, error);
}

void SZExtractor::setDebugLogging(bool enabled) { gDebug = enabled; }

}  // namespace platform::archivecopier
