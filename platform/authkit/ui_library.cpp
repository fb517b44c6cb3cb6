#include "platform/authkit/ui_library.h"

#include <mutex>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::authkit {

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.authkit", "ui");
    return *h;
}

// Never destroyed: classes of a loaded library stay for the process.
std::shared_ptr<bundle::Bundle> &library() {
    static auto *b = new std::shared_ptr<bundle::Bundle>();
    return *b;
}

}  // namespace

bool AKLoadUILibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        Error error;
        auto found = bundle::Bundle::bundleWithPath(paths::resolve(kAKUILibraryPath), &error);
        if (found && found->loadAndReturnError(&error)) library() = found;
        else logger().info("The UI library is not there to load (%@); using the classes built in", error);
    });
    return library() != nullptr;
}

runtime::Class *AKUILibraryClassNamed(std::string_view name) {
    if (AKLoadUILibrary())
        if (runtime::Class *cls = library()->classNamed(name)) return cls;
    return runtime::classFromString(name);
}

}  // namespace platform::authkit
