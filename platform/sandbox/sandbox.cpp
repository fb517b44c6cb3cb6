#include "platform/sandbox/sandbox.h"

#include <cerrno>
#include <mutex>

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::sandbox {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "sandbox");
    return h;
}

constexpr std::string_view kPrefix = "sbx1;";

std::mutex gMutex;
std::vector<ExtensionRecord> gRecords;
int64_t gNextHandle = 1;

// Token: "sbx1;" class ";" hex(path) ";" random — the path is hex so no
// separator inside it can split the token.
std::optional<std::pair<std::string, std::string>> parse(std::string_view token) {
    if (token.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    token.remove_prefix(kPrefix.size());
    const size_t a = token.find(';');
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = token.find(';', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string_view hexPath = token.substr(a + 1, b - a - 1);
    if (hexPath.empty() || hexPath.size() % 2) return std::nullopt;
    std::string path;
    for (size_t i = 0; i < hexPath.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = digit(hexPath[i]), lo = digit(hexPath[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return std::make_pair(std::string(token.substr(0, a)), path);
}

}  // namespace

bool mayReadPath(bool sandboxed, std::string_view path) {
    if (!sandboxed) return true;
    if (path.empty() || path.front() != '/' || path.find("/../") != std::string_view::npos || path.ends_with("/.."))
        return false;
    for (const char *folder : {"/System", "/usr"}) {
        const std::string root = paths::resolve(folder);
        if (path == root || (path.starts_with(root) && path[root.size()] == '/')) return true;
    }
    return false;
}

std::string issueFileReadExtension(std::string_view extensionClass, std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos ||
        extensionClass.find(';') != std::string_view::npos)
        return {};
    const Bytes pathBytes(path.begin(), path.end());
    std::string token = std::string(kPrefix) + std::string(extensionClass) + ";" + crypto::hex(pathBytes) + ";" +
                        crypto::hex(crypto::randomBytes(8));
    logger().info("issued a %s extension for %s", std::string(extensionClass), std::string(path));
    return token;
}

int64_t consumeExtension(std::string_view token) {
    auto parsed = parse(token);
    if (!parsed) return -1;
    std::lock_guard lock(gMutex);
    ExtensionRecord record{gNextHandle++, std::string(token), parsed->first, parsed->second, false};
    gRecords.push_back(record);
    logger().info("consumed a %s extension for %s (handle %lld)", record.extensionClass, record.path,
                  static_cast<long long>(record.handle));
    return record.handle;
}

bool releaseExtension(int64_t handle) {
    std::lock_guard lock(gMutex);
    for (auto &r : gRecords) {
        if (r.handle == handle && !r.released) {
            r.released = true;
            return true;
        }
    }
    return false;
}

std::vector<ExtensionRecord> consumedExtensions() {
    std::lock_guard lock(gMutex);
    return gRecords;
}

namespace {
std::vector<UserStateItem> gUserState;
}  // namespace

std::unique_ptr<UserStateItemBuffer> userStateItemBufferCreate() { return std::make_unique<UserStateItemBuffer>(); }

int userStateItemSet(UserStateItemBuffer *buffer, uint32_t uid, uint32_t type, const void *value, size_t length) {
    if (!buffer || (!value && length)) return EINVAL;
    const auto *bytes = static_cast<const uint8_t *>(value);
    buffer->items.push_back({uid, type, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{}});
    return 0;
}

int userStateItemBufferSend(const UserStateItemBuffer *buffer) {
    if (!buffer) return EINVAL;
    std::lock_guard lock(gMutex);
    for (const auto &item : buffer->items) {
        logger().info("user state of %u: item %u (%zu bytes)", item.uid, item.type, item.value.size());
        gUserState.push_back(item);
    }
    return 0;
}

std::vector<UserStateItem> sentUserStateItems() {
    std::lock_guard lock(gMutex);
    return gUserState;
}

}  // namespace platform::sandbox
