#include "platform/resources/resource_cache.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths/paths.h"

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
    // Whole or not at all, through a temporary of this call's own.
    return paths::writeFileWhole(path.string(), std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
}

void dropPairing(const std::string &pairingStorePath) {
    if (pairingStorePath.empty()) return;
    std::error_code ec;
    fs::remove_all(cacheFolder(pairingStorePath), ec);
}

}  // namespace platform::resources
