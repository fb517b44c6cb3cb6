#include "software/assets/download_consumer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace software {

std::unique_ptr<ASFileDownloadConsumer> ASFileDownloadConsumer::initWithURL(const URL &url) {
    std::unique_ptr<ASFileDownloadConsumer> c(new ASFileDownloadConsumer(url));
    if (!c->_openOutputFile()) return nullptr;
    return c;
}

ASFileDownloadConsumer::~ASFileDownloadConsumer() { finish(); }

bool ASFileDownloadConsumer::_openOutputFile() {
    const std::string path = _url.fileSystemPath();
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (_fd < 0) {
        FALOG(kASLogError, "unable to open output file %s: %d", path, errno);
        return false;
    }
    const off_t end = ::lseek(_fd, 0, SEEK_END);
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
        _bytesConsumed += n;
    }
    return true;
}

void ASFileDownloadConsumer::finish() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

}  // namespace software
