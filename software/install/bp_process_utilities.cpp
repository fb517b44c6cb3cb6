#include "software/install/bp_process_utilities.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "platform/base/process_state.h"
#include "platform/bundle/bundle.h"
#include "platform/crypto/digest.h"
#include "platform/ipc/lifecycle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"

namespace software {
namespace {

std::atomic<int> assertions{0};

std::mutex &infoPlistMutex() {
    static auto *m = new std::mutex;
    return *m;
}

}  // namespace

void BPAssertHighResourceUsage() {
    if (assertions.fetch_add(1, std::memory_order_seq_cst) == 0) platform::process::setCPUUsageMonitorEnabled(false);
}

void BPClearResourceAssertion() {
    if (assertions.fetch_sub(1, std::memory_order_seq_cst) == 1) platform::process::setCPUUsageMonitorEnabled(true);
}

int BPResourceAssertionCount() { return assertions.load(); }

std::optional<platform::Value::Dictionary> BPLoadInfoPlist(const std::string &bundle,
                                                          const std::set<std::string> *keys) {
    const std::string plist = bundle + "/Info.plist";
    if (BPFileManager::defaultManager().itemDoesNotExistAtURL(plist)) {
        BP_LOG_DEBUG("Missing Info.plist at %@", plist);
        return std::nullopt;
    }
    std::lock_guard lock(infoPlistMutex());
    auto object = platform::bundle::Bundle::bundleWithPathUncached(bundle);
    if (!object) {
        BP_LOG_ERROR("Failed to create bundle for %@", bundle);
        return std::nullopt;
    }
    const platform::Value &info = object->infoDictionary();
    if (keys) {
        if (!info.isDictionary() && !info.isNull()) {
            BP_LOG_ERROR("Filtered Info.plist from bundle %@ is a %s, not a dictionary", bundle,
                         std::string(platform::Value::typeName(info.type())));
            return std::nullopt;
        }
        if (!info.isDictionary()) {
            BP_LOG_ERROR("Failed to get filtered Info.plist with keys %@ from bundle %@", platform::Value(platform::Value::Array(keys->begin(), keys->end())), bundle);
            return std::nullopt;
        }
        platform::Value::Dictionary filtered;
        for (const auto &[key, value] : *info.asDictionary())
            if (keys->count(key)) filtered.emplace(key, value);
        return filtered;
    }
    if (!info.isDictionary()) {
        BP_LOG_ERROR("Failed to get Info.plist from bundle %@", bundle);
        return std::nullopt;
    }
    platform::Value::Dictionary whole = *info.asDictionary();
    whole.erase("CFBundleInfoPlistURL");
    return whole;
}

bool _ReadFile(const std::string &path, const std::function<bool(const uint8_t *, size_t)> &chunk) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        BP_LOG_ERROR("failed to open %s : %s", path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        BP_LOG_ERROR("failed to stat %s : %s", path, std::strerror(e));
        ::close(fd);
        errno = e;
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, 65536)));
    uint64_t done = 0;
    bool ok = true;
    while (done < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            BP_LOG_ERROR("read failed for %s : %s", path, std::strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) {
            BP_LOG_ERROR("read failed for %s, got %lld bytes", path, static_cast<long long>(done));
            errno = EIO;
            ok = false;
            break;
        }
        done += static_cast<uint64_t>(n);
        if (!chunk(buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

std::optional<std::string> BPCreateSHA256Digest(const std::string &path) {
    platform::crypto::Hasher hasher(platform::crypto::DigestAlgorithm::kSHA256);
    const bool ok = _ReadFile(path, [&](const uint8_t *data, size_t size) {
        hasher.update(platform::crypto::ByteView(data, size));
        return true;
    });
    if (!ok) {
        BP_LOG_ERROR("Failed to read %@ : %s", path, std::strerror(errno));
        return std::nullopt;
    }
    return platform::crypto::hex(hasher.finish());
}

void BPRunTransactionalTask(const std::shared_ptr<platform::dispatch::Queue> &queue, std::function<void()> task) {
    platform::ipc::beginTransaction();
    queue->async([task = std::move(task)] {
        if (task) task();
        platform::ipc::endTransaction();
    });
}

std::string BPCrashReportForException(const std::exception &exception, const std::string &threadName) {
    std::string report = "** INTERNAL ERROR: Uncaught Exception **\nException: ";
    if (!threadName.empty()) report += "<" + threadName + "> ";
    int status = 0;
    const char *mangled = typeid(exception).name();
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    if (!name.empty()) report += name + ": ";
    const char *reason = exception.what();
    if (reason && *reason) report += reason;
    // C++ exceptions carry no call-stack symbols.
    report += "\nStack:\n";
    return report;
}

void BPCrashOnException(const std::exception &exception) {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    static std::mutex crashLock;
    crashLock.lock();  // never released: the process ends here
    platform::process::crashWithReportMessage(BPCrashReportForException(exception, name));
}

}  // namespace software
