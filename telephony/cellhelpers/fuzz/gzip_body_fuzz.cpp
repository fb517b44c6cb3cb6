// Gzip bodies as a server may send them: any bytes unpacked to a scratch
// file under a small bound; the unpacking never writes past the bound.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "telephony/cellhelpers/http_downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int fd = [] {
        char path[] = "/tmp/cellsidecar-gzip-fuzz-XXXXXX";
        int f = ::mkstemp(path);
        if (f < 0) abort();
        ::unlink(path);
        return f;
    }();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) abort();
    constexpr uint64_t kBound = 1 << 20;
    const bool ok = telephony::GunzipToDescriptor(data, size, fd, kBound);
    struct stat st;
    if (::fstat(fd, &st) != 0) abort();
    if (ok && static_cast<uint64_t>(st.st_size) > kBound) abort();
    if (static_cast<uint64_t>(st.st_size) > kBound + 256 * 1024) abort();
    return 0;
}
