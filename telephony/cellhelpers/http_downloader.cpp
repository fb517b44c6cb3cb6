#include "telephony/cellhelpers/http_downloader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"
#include "platform/urlload/configuration.h"
#include "platform/urlload/session.h"
#include "platform/urlload/url.h"

namespace telephony {

namespace urlload = platform::urlload;
using platform::log::kPriorityNotice;

namespace {

const char *statusText(int status) {
    switch (status) {
    case 200: return "no error";
    case 301: return "moved permanently";
    case 302: return "found";
    case 304: return "not modified";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 500: return "internal server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    default: return status >= 500 ? "server error" : status >= 400 ? "client error" : "other";
    }
}

bool writeAll(int fd, const uint8_t *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HttpDownloader::HttpDownloader() : queue_(platform::dispatch::Queue::createSerial(kHttpDownloadQueueLabel)) {}
HttpDownloader::~HttpDownloader() = default;

bool HttpDownloaderFetch(HttpDownloader &d, const std::string &url, bool cellularAllowed) {
    d.body_.clear();
    d.headers_ = {};
    if (url.empty()) {
        platform::log::syslog(kPriorityNotice, "URL is empty");
        return false;
    }
    platform::log::syslog(kPriorityNotice, "Fetching URL %s", url);
    auto parsed = urlload::URL::fromString(url);
    urlload::URLSessionConfiguration configuration = urlload::URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.allowsCellularAccess = cellularAllowed;
    const double seconds = std::chrono::duration<double>(d.timeout).count();
    configuration.timeoutIntervalForRequest = seconds;
    configuration.timeoutIntervalForResource = seconds;
    auto session = urlload::URLSession::sessionWithConfigurationDelegateDelegateQueue(configuration, nullptr, d.queue_);
    if (!parsed || !session) {
        platform::log::syslog(kPriorityNotice, "Cannot create HTTP request for URL %s", url);
        return false;
    }
    urlload::URLRequest request(*parsed);
    request.setValueForHTTPHeaderField("gzip", "Accept-Encoding");

    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        platform::Bytes body;
        urlload::HTTPHeaderFields headers;
    };
    auto wait = std::make_shared<Wait>();
    const uint64_t maxBody = d.maxBodyBytes;
    auto task = session->dataTaskWithRequestCompletionHandler(
        request, [wait, url, maxBody](std::optional<platform::Bytes> data, std::optional<urlload::URLResponse> response,
                                      std::optional<platform::Error> error) {
            std::lock_guard l(wait->mutex);
            if (!response) {
                platform::log::syslog(kPriorityNotice, "Did not receive HTTP response!\n");
            } else if (!error && response->statusCode() == 200 && (!data || data->size() <= maxBody)) {
                if (data) wait->body = std::move(*data);
                wait->headers = response->allHeaderFields();
                platform::log::syslog(kPriorityNotice, "URL retrieved %s, size: %lu \n", url, wait->body.size());
            } else {
                const std::string kind = error ? error->domain() + " " + std::to_string(error->code())
                                               : data && data->size() > maxBody ? "body too large" : "none";
                platform::log::syslog(kPriorityNotice, "HTTP request failed for URL %s with error %s errorcode %d (%s)\n",
                                      url, kind, response->statusCode(), statusText(response->statusCode()));
            }
            wait->done = true;
            wait->cv.notify_all();
        });
    if (!task) {
        platform::log::syslog(kPriorityNotice, "Cannot create HTTP request for URL %s", url);
        return false;
    }
    task->resume();
    bool done;
    {
        std::unique_lock l(wait->mutex);
        done = wait->cv.wait_for(l, d.timeout, [&] { return wait->done; });
        if (done) {
            d.body_ = std::move(wait->body);
            d.headers_ = std::move(wait->headers);
        }
    }
    if (!done) {
        // Bounded: a server that never answers fails the fetch.
        platform::log::syslog(kPriorityNotice, "HTTP request failed for URL %s with error %s errorcode %d (%s)\n", url,
                              "timed out", 0, "no answer");
        task->cancel();
    }
    session->finishTasksAndInvalidate();
    return done && !d.body_.empty();
}

bool GunzipToDescriptor(const uint8_t *bytes, size_t length, int fd, uint64_t maxBytes) {
    if (length == 0 || length > UINT32_MAX) return false;
    z_stream z{};
    // Gzip only (RFC 1952), not raw or zlib streams.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    static thread_local uint8_t out[256 * 1024];
    z.next_in = const_cast<Bytef *>(bytes);
    z.avail_in = static_cast<uInt>(length);
    uint64_t total = 0;
    bool ok = false;
    for (;;) {
        z.next_out = out;
        z.avail_out = sizeof out;
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) break;  // broken, or the input ended inside a member
        const size_t produced = sizeof out - z.avail_out;
        total += produced;
        if (total > maxBytes || !writeAll(fd, out, produced)) break;
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0) {
                ok = true;
                break;
            }
            // Another member follows.
            if (inflateReset(&z) != Z_OK) break;
        }
    }
    inflateEnd(&z);
    return ok;
}

bool HttpDownloaderDecompressToFile(HttpDownloader &d, const std::string &path) {
    if (d.body_.empty()) {
        platform::log::syslog(kPriorityNotice, "Cannot uncompress downloaded buffer without a response!\n");
        return false;
    }
    const std::optional<std::string> type = d.headers_.get("Content-Type");
    if (!type) {
        platform::log::syslog(kPriorityNotice, "Cannot find %s header in response!\n", "Content-Type");
        return false;
    }
    if (type->find("gzip") == std::string::npos) {
        platform::log::syslog(kPriorityNotice, "Expected to find %s in %s header, found %s instead\n", "gzip",
                              "Content-Type", *type);
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        platform::log::syslog(kPriorityNotice, "Cannot open output file %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool ok = GunzipToDescriptor(d.body_.data(), d.body_.size(), fd, d.maxUnpackedBytes);
    // On the disk before the caller renames it over the database it replaces.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        platform::log::syslog(kPriorityNotice, "Could not uncompress HTTP response to %s!\n", path);
        if (::unlink(path.c_str()) != 0)
            platform::log::syslog(kPriorityNotice, "Failed to remove partially uncompressed file at %s: %s\n", path,
                                  std::strerror(errno));
    }
    return ok;
}

}  // namespace telephony
