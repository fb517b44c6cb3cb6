/*
 * Writes the entitlement policy before the listener and server exist; if the policy cannot be
 * written the constructor returns early with server_ null, which running() reports.
 */
#include "platform/medialib/tests/in_process_media_service.h"

#include <unistd.h>

#include <climits>

namespace platform::medialib::testing {
namespace {

std::string ownExecutable() {
    char path[PATH_MAX];
    // readlink adds no terminator, so its return value sets the string's length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Value::Dictionary bothMediaEntitlements() {
    return {{kLibraryEntitlement, Value(true)}, {kControlEntitlement, Value(true)}};
}

InProcessMediaService::InProcessMediaService(const corvel::testing::TempRoot &root,
                                             std::map<std::string, Value::Dictionary> extraPolicy) {
    // Replaces an entry the caller passed for this same executable.
    extraPolicy[ownExecutable()] = bothMediaEntitlements();
    if (!corvel::testing::writeEntitlementPolicy(root, extraPolicy)) return;
    auto listener =
        ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("com.ovrin.corvel-mediad.test"));
    server_ = MediaLibraryServer::createWithListener(listener);
}

InProcessMediaService::~InProcessMediaService() {
    if (server_) server_->cancel();
}

}  // namespace platform::medialib::testing
