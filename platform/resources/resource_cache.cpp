#include "platform/resources/resource_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace platform::resources {

namespace fs = std::filesystem;

namespace {

// Icons are small; anything larger in the folder is not ours.
constexpr uintmax_t kMaxIconBytes = 16u * 1024 * 1024;

bool acceptableKey(const std::string &bundleID, const std::string &store) {
    if (store.empty() || bundleID.empty() || bundleID.size() > 255 || bundleID[0] == '.') return false;
    return bundleID.find('/') == std::string::npos && bundleID.find('\0') == std::string::npos;
}

fs::path cacheFolder(const std::string &store) { return fs::path(store) / kResourceCacheFolderName; }

fs::path iconPath(int32_t variant, const std::string &bundleID, const std::string &store) {
    return cacheFolder(store) / std::to_string(variant) / bundleID;
}

}  // namespace

std::optional<Value::Bytes> cachedIcon(int32_t variant, const std::string &bundleID,
                                       const std::string &pairingStorePath) {
    if (!acceptableKey(bundleID, pairingStorePath)) return std::nullopt;
    const fs::path path = iconPath(variant, bundleID, pairingStorePath);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxIconBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Value::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

bool storeIcon(int32_t variant, const std::string &bundleID, const std::string &pairingStorePath,
               const Value::Bytes &data) {
    if (!acceptableKey(bundleID, pairingStorePath) || data.size() > kMaxIconBytes) return false;
    const fs::path path = iconPath(variant, bundleID, pairingStorePath);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    // A name of this call's own: another thread storing the same icon must
    // not truncate it, nor rename it into place half-written.
    static std::atomic<uint64_t> calls{0};
    const fs::path temporary = path.string() + ".new-" + std::to_string(getpid()) + "-" + std::to_string(calls++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == data.size() && ::close(fd) == 0;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (done != data.size()) ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void dropPairing(const std::string &pairingStorePath) {
    if (pairingStorePath.empty()) return;
    std::error_code ec;
    fs::remove_all(cacheFolder(pairingStorePath), ec);
}

}  // namespace platform::resources
