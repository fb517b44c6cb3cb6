#include "software/update/trust_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codesign/signed_trust_cache.h"
#include "platform/devreg/devreg.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate.h"
#include "software/update/update_ipc.h"

namespace software::update {

namespace dr = platform::devreg;

namespace {

constexpr const char *kCodeIntegrityClass = "OvrinCodeIntegrity";
constexpr uint32_t kLoadTrustCacheMethod = 2;

std::string readText(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;) text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

// Signed by the update signer of the setting, and only by it: the hashes it
// vouches for.
std::optional<std::vector<platform::Bytes>> signedByUpdateSigner(const uint8_t *bytes, size_t length) {
    auto signer = platform::trust::Certificate::fromPEM(readText(platform::paths::resolve(kUpdateSignerSetting)));
    if (!signer) {
        log_update_message(true, "No update signer is set\n");
        return std::nullopt;
    }
    platform::Error error;
    auto verified = platform::codesign::verifySignedTrustCache(platform::crypto::ByteView(bytes, length), &error);
    if (!verified || verified->signer->der() != signer->der()) {
        log_update_message(true, "Refresh core trust cache is not signed by the update signer: %s\n",
                           verified ? std::string("another signer") : error.localizedDescription());
        return std::nullopt;
    }
    return std::move(verified->codeHashes);
}

}  // namespace

bool load_trust_cache(const std::string &directory,
                      const std::function<bool(const std::vector<platform::Bytes> &hashes)> &check) {
    const std::string devicePath = directory + "/" + kTrustCacheFileName;
    if (devicePath.size() >= 1024) return false;
    const std::string path = platform::paths::resolve(devicePath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_update_message(true, "Could not open trust cache at path %s: %s.\n", devicePath, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        log_update_message(true, "Could not fstat trust cache: %s\n", std::strerror(errno ? errno : EINVAL));
        ::close(fd);
        return false;
    }
    const size_t size = size_t(st.st_size);
    void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        log_update_message(true, "Could not map file %s: %s\n", devicePath, std::strerror(errno));
        return false;
    }
    struct Unmap {
        void *p;
        size_t n;
        ~Unmap() { ::munmap(p, n); }
    } unmap{mapped, size};
    const auto *bytes = static_cast<const uint8_t *>(mapped);
    const auto hashes = signedByUpdateSigner(bytes, size);
    if (!hashes || (check && !check(*hashes))) return false;

    const dr::io_service_t service =
        dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(kCodeIntegrityClass));
    if (!service) {
        log_update_message(true, "Could not find the code-integrity service %s\n", kCodeIntegrityClass);
        return false;
    }
    dr::io_connect_t client = 0;
    dr::IOReturn r = dr::IOServiceOpen(service, 0, &client);
    dr::IOObjectRelease(service);
    if (r != dr::kIOReturnSuccess) {
        log_update_message(true, "Unable to open user client: 0x%x\n", unsigned(r));
        return false;
    }
    r = dr::IOConnectCallMethod(client, kLoadTrustCacheMethod, nullptr, 0, bytes, size, nullptr, nullptr, nullptr,
                                nullptr);
    dr::IOServiceClose(client);
    if (r != dr::kIOReturnSuccess) {
        log_update_message(true, "Unable to load trust cache: 0x%x\n", unsigned(r));
        return false;
    }
    return true;
}

}  // namespace software::update
