/*
 * Takes the bytes of an archive as they arrive and either writes them to a file or hands them to
 * an extractor. A consumer is made through its init function, may be aligned with
 * resumeAtOffset(), is then fed through consumeDataError(), and is ended by finish(). Feeding
 * raises _bytesConsumed only by bytes that were accepted. The extractor answers through callbacks,
 * so the streaming consumer turns each request into a bounded blocking call by waiting on an
 * Answers object shared with the callback.
 */
#include "software/assets/download_consumer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "software/assets/settings.h"

namespace software {

// The constructor does no I/O; the open happens here so that its failure can be returned as null.
std::unique_ptr<ASFileDownloadConsumer> ASFileDownloadConsumer::initWithURL(const URL &url) {
    std::unique_ptr<ASFileDownloadConsumer> c(new ASFileDownloadConsumer(url));
    if (!c->_openOutputFile()) return nullptr;
    return c;
}

// finish() sets _fd to -1, so an explicit finish() followed by this one closes the descriptor
// once.
ASFileDownloadConsumer::~ASFileDownloadConsumer() { finish(); }

bool ASFileDownloadConsumer::_openOutputFile() {
    const std::string path = _url.fileSystemPath();
    // There is no O_TRUNC, so a partial archive survives the open. O_NOFOLLOW makes the open fail
    // when the last path component is a symbolic link.
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (_fd < 0) {
        FALOG(kASLogError, "unable to open output file %s: %d", path, errno);
        return false;
    }
    const off_t end = ::lseek(_fd, 0, SEEK_END);
    // Without a known end there is no offset to continue from, so the file is emptied and the
    // count starts at 0.
    if (end < 0) {
        FALOG(kASLogError, "unable to get file offset for %s: %s", path, std::strerror(errno));
        if (::ftruncate(_fd, 0) != 0) FALOG(kASLogError, "unable to truncate %s: %s", path, std::strerror(errno));
        if (::lseek(_fd, 0, SEEK_SET) != 0)
            FALOG(kASLogError, "unable to seek to start of %s: %s", path, std::strerror(errno));
        _bytesConsumed = 0;
        return true;
    }
    _bytesConsumed = end;
    return true;
}

// Moves the file's end, the write position and the count together: with 1000 bytes held and offset
// 600, the file is cut to 600 and the next byte lands there. A closed file or a negative offset
// changes nothing.
void ASFileDownloadConsumer::resumeAtOffset(int64_t offset) {
    if (_fd < 0 || offset < 0) return;
    if (offset < _bytesConsumed && ::ftruncate(_fd, offset) != 0)
        FALOG(kASLogError, "unable to truncate output file to %lld: %s", (long long)offset, std::strerror(errno));
    if (::lseek(_fd, offset, SEEK_SET) != offset) {
        FALOG(kASLogError, "unable to seek to %lld of %@: %s", (long long)offset, _url, std::strerror(errno));
        return;
    }
    _bytesConsumed = offset;
}

bool ASFileDownloadConsumer::consumeDataError(const Bytes &data, Error *error) {
    size_t done = 0;
    // write() may take less than it was given: if 700 of 1000 bytes go out, the next pass offers
    // the other 300. Empty data makes no pass and succeeds.
    while (done < data.size()) {
        const ssize_t n = _fd < 0 ? -1 : ::write(_fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = _fd < 0 ? EBADF : n == 0 ? EIO : errno;
            const Error posix(platform::kPOSIXErrorDomain, e);
            setError(error, _FetchAssetCreateError(4, &posix, "failed writing to archive"));
            FALOG(kASLogError, "failed writing %lu bytes to archive %@: %d", (unsigned long)(data.size() - done), _url, e);
            return false;
        }
        done += size_t(n);
        // Counted after each write, so a failure midway still leaves the bytes already written in
        // the count.
        _bytesConsumed += n;
    }
    return true;
}

void ASFileDownloadConsumer::finish() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

namespace {

namespace sz = platform::archivecopier;

// The extractor's answers, waited for with a bound: a stuck extractor must
// not hold the download's queue for ever.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    size_t outstanding = 0;
    std::optional<Error> error;
    int64_t offset = -1;

    // Returns false when the bound runs out first. The predicate lets an answer that came before
    // the wait count, and ignores spurious wakeups.
    bool wait() {
        const auto bound = platform::dispatch::waitOfSeconds(ASSettings::current().extractorWaitSeconds);
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return outstanding == 0; });
    }
    // Keeps the first error, and changes the offset only when the answer carries one. The test for
    // outstanding above 0 keeps the unsigned count from wrapping.
    void answered(const std::optional<Error> &e, int64_t at = -1) {
        std::lock_guard lock(m);
        if (e && !error) error = e;
        if (at >= 0) offset = at;
        if (outstanding > 0) --outstanding;
        cv.notify_all();
    }
};

Error extractorTimeout() {
    return Error::make(sz::kErrorDomain, sz::kErrorNotStreaming, "the streaming extractor did not answer in time");
}

}  // namespace

std::unique_ptr<ASStreamingZipDownloadConsumer> ASStreamingZipDownloadConsumer::initWithURLDownloadSizeExpectedHash(
    const URL &url, int64_t downloadSize, const Bytes &expectedHash) {
    std::unique_ptr<ASStreamingZipDownloadConsumer> c(new ASStreamingZipDownloadConsumer(url));
    // The hash and the size must be set before _createExtractor(), which copies them into the
    // extractor's options.
    c->_expectedHash = _hashToString(expectedHash);
    c->_expectedSize = downloadSize;
    Error e;
    if (!c->_createExtractor(&e)) {
        FALOG(kASLogError, "unable to create the streaming extractor for %@: %@", url, e);
        return nullptr;
    }
    return c;
}

ASStreamingZipDownloadConsumer::~ASStreamingZipDownloadConsumer() { _dropExtractor(); }

std::string ASStreamingZipDownloadConsumer::_hashToString(const Bytes &hash) {
    std::string s;
    // The width of two keeps leading zeros: byte 0x0a becomes "0a", so 20 bytes give 40
    // characters.
    for (uint8_t b : hash) s += platform::format("%02x", unsigned(b));
    return s;
}

bool ASStreamingZipDownloadConsumer::_createExtractor(Error *error) {
    sz::SZExtractor::Options options;
    options.hashType = sz::SZExtractor::HashType::kSHA1;
    options.expectedHashes = {_expectedHash};
    options.hashedChunkSize = _expectedSize;
    // An asset's links are never to lead out of its folder.
    options.denyInvalidSymlinks = true;
    int64_t offset = 0;
    _extractor = sz::SZExtractor::create(_url.fileSystemPath(), options, &offset, error);
    if (!_extractor) return false;
    // The offset that create() hands back becomes the count, and so the point where the transfer
    // has to continue.
    _bytesConsumed = offset;
    return true;
}

void ASStreamingZipDownloadConsumer::_dropExtractor() { _extractor.reset(); }

void ASStreamingZipDownloadConsumer::resumeAtOffset(int64_t offset) {
    if (offset == _bytesConsumed) return;
    FALOG(kASLogError, "attempt to resume streaming at offset %lld, consumed %lld", (long long)offset,
          (long long)_bytesConsumed);
    // The bytes that follow do not continue the extraction.
    _misaligned = true;
}

bool ASStreamingZipDownloadConsumer::consumeDataError(const Bytes &data, Error *error) {
    std::optional<Error> failure;
    if (_misaligned) {
        failure = Error::make(sz::kErrorDomain, sz::kErrorNotStreaming,
                              "the transfer does not continue where the extraction stands");
    } else if (!_extractor) {
        // A failed call drops the extractor, so the next one builds another, and
        // _createExtractor() overwrites _bytesConsumed. The old count is kept for comparison: if
        // it was 5000 and the new extractor stands at 4096, the incoming bytes do not fit.
        const int64_t expected = _bytesConsumed;
        Error e;
        if (!_createExtractor(&e)) failure = e;
        else if (_bytesConsumed != expected)
            failure = Error::make(sz::kErrorDomain, sz::kErrorNotStreaming,
                                  "the extraction resumes elsewhere than the transfer");
    }
    if (!failure && !data.empty()) {
        // The callback holds its own reference, so an answer that comes after wait() gave up still
        // finds a live object.
        auto answers = std::make_shared<Answers>();
        answers->outstanding = 1;
        _extractor->supplyBytes(data, [answers](const std::optional<Error> &e, bool) { answers->answered(e); });
        if (!answers->wait()) failure = extractorTimeout();
        else {
            std::lock_guard lock(answers->m);
            failure = answers->error;
        }
    }
    if (!failure) {
        _bytesConsumed += int64_t(data.size());
        return true;
    }
    FALOG(kASLogError, "streaming zip failed to consume data: %@", *failure);
    _dropExtractor();
    setError(error, _FetchAssetCreateError(12, &*failure, "streaming zip failed to consume data"));
    return false;
}

void ASStreamingZipDownloadConsumer::suspend() {
    if (!_extractor) return;
    // A paused transfer here goes on in place and a restarted one asks for
    // the bytes consumed, so the extractor stays; its state is saved for a
    // process that ends before the transfer does.
    auto answers = std::make_shared<Answers>();
    answers->outstanding = 1;
    _extractor->checkpointStream(
        [answers](int64_t offset, const std::optional<Error> &e) { answers->answered(e, offset); });
    std::optional<Error> e = answers->wait() ? answers->error : std::optional<Error>(extractorTimeout());
    if (e) FALOG(kASLogError, "unable to suspend zip extraction: %@", *e);
}

void ASStreamingZipDownloadConsumer::finish() {
    // After an earlier finish() or a failed consumeDataError() there is no extractor, and
    // _finishError stays as it was.
    if (!_extractor) return;
    auto answers = std::make_shared<Answers>();
    answers->outstanding = 1;
    _extractor->finishStream([answers](const std::optional<Error> &e) { answers->answered(e); });
    std::optional<Error> e;
    if (!answers->wait()) e = extractorTimeout();
    else {
        std::lock_guard lock(answers->m);
        e = answers->error;
    }
    if (e) {
        FALOG(kASLogError, "unable to finish zip extraction: %@", *e);
        _finishError = _FetchAssetCreateError(12, &*e, "unable to finish zip extraction");
    }
    _dropExtractor();
}

}  // namespace software
