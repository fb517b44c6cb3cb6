#pragma once
// A synchronous HTTPS GET for the cellular helpers, and the unpacking of
// the last response's gzip body into a file. The fetch waits for its
// completion on a queue of its own, at most the downloader's time limit
// (60 s unless set), and takes bodies up to a bound; the unpacking stops
// past a bound of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/urlload/request.h"
#include "platform/value/value.h"

namespace telephony {

inline constexpr const char *kHttpDownloadQueueLabel = "com.ovrin.httpdownloadqueue";
inline constexpr std::chrono::seconds kHttpDownloadDefaultTimeout{60};
inline constexpr uint64_t kHttpDownloadDefaultMaxBody = 64ull * 1024 * 1024;
inline constexpr uint64_t kHttpDownloadDefaultMaxUnpacked = 256ull * 1024 * 1024;

class HttpDownloader {
  public:
    HttpDownloader();
    ~HttpDownloader();
    HttpDownloader(const HttpDownloader &) = delete;
    HttpDownloader &operator=(const HttpDownloader &) = delete;

    std::chrono::milliseconds timeout = kHttpDownloadDefaultTimeout;
    uint64_t maxBodyBytes = kHttpDownloadDefaultMaxBody;
    uint64_t maxUnpackedBytes = kHttpDownloadDefaultMaxUnpacked;

    const platform::Bytes &body() const { return body_; }
    const platform::urlload::HTTPHeaderFields &headers() const { return headers_; }
    // For tests and the benchmark: a response as if fetched.
    void setResponse(platform::Bytes body, platform::urlload::HTTPHeaderFields headers) {
        body_ = std::move(body);
        headers_ = std::move(headers);
    }

  private:
    friend bool HttpDownloaderFetch(HttpDownloader &, const std::string &, bool);
    friend bool HttpDownloaderDecompressToFile(HttpDownloader &, const std::string &);
    std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::Bytes body_;
    platform::urlload::HTTPHeaderFields headers_;
};

// True when a 200 answer had a body; off the cellular network unless allowed.
bool HttpDownloaderFetch(HttpDownloader &downloader, const std::string &url, bool cellularAllowed);
// Unpacks the last body (a gzip answer) into the file; a failure leaves no file.
bool HttpDownloaderDecompressToFile(HttpDownloader &downloader, const std::string &path);
// The unpacking alone, for the fuzzer: gzip members in `bytes` into the
// descriptor, at most `maxBytes`; false for a broken, truncated or
// oversized stream.
bool GunzipToDescriptor(const uint8_t *bytes, size_t length, int fd, uint64_t maxBytes);

}  // namespace telephony
