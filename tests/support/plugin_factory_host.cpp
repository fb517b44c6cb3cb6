/*
 * Loads one plug-in bundle and calls its factories with an allocator that counts each request
 * before passing it to malloc or free. load() must succeed first: without a bundle both create
 * calls return null.
 */
#include "tests/support/plugin_factory_host.h"

#include <cstdlib>
#include <filesystem>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/value/error.h"

namespace corvel::testing {

// The callbacks capture nothing and find the host through context, so the host must outlive
// whatever still frees through this allocator.
PlugInFactoryHost::PlugInFactoryHost() {
    allocator_.context = this;
    allocator_.allocate = [](void *context, size_t size) {
        ++static_cast<PlugInFactoryHost *>(context)->allocated_;
        return std::malloc(size);
    };
    allocator_.deallocate = [](void *context, void *pointer) {
        ++static_cast<PlugInFactoryHost *>(context)->freed_;
        std::free(pointer);
    };
}

bool PlugInFactoryHost::load(const std::string &bundleFolder, std::string *why) {
    // The resolved path's parent is allowed before the bundle is opened: for /tmp/a/../b/P.bundle,
    // with no symbolic links, that is /tmp/b.
    const std::filesystem::path folder = std::filesystem::weakly_canonical(bundleFolder);
    platform::bundle::addAllowedDirectory(folder.parent_path().string());
    platform::Error error;
    bundle_ = platform::bundle::Bundle::bundleWithPath(folder.string(), &error);
    if (!bundle_ || !bundle_->loadAndReturnError(&error)) {
        if (why) *why = error.description();
        // A failed load also drops a bundle loaded earlier.
        bundle_.reset();
        return false;
    }
    return true;
}

void *PlugInFactoryHost::create(const std::string &typeUUID) {
    if (!bundle_) return nullptr;
    for (const auto &[id, factory] : platform::bundle::factoriesForPlugInType(*bundle_, typeUUID))
        if (void *instance = factory(&allocator_, typeUUID.c_str())) return instance;
    return nullptr;
}

void *PlugInFactoryHost::createWith(const std::string &factoryFunction, const char *typeUUID) {
    auto *factory = bundle_ ? bundle_->functionNamed<platform::bundle::PlugInFactoryFunction>(factoryFunction) : nullptr;
    return factory ? factory(&allocator_, typeUUID) : nullptr;
}

}  // namespace corvel::testing
