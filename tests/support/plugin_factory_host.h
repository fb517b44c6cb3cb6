#pragma once
// A host of factory plug-ins (platform/bundle/plugin_factory.h), for tests
// of plug-in bundles: it loads a bundle from its folder as a platform host
// does and makes instances of a type with the bundle's factories, from an
// allocator of its own that counts what it gives and takes back. The
// process must be a plug-in host exporting what the bundle calls.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/bundle/plugin_factory.h"

namespace platform::bundle {
class Bundle;
}

namespace corvel::testing {

class PlugInFactoryHost {
  public:
    PlugInFactoryHost();
    PlugInFactoryHost(const PlugInFactoryHost &) = delete;
    PlugInFactoryHost &operator=(const PlugInFactoryHost &) = delete;

    // Loads the bundle at the folder; false, with the reason, when it cannot.
    bool load(const std::string &bundleFolder, std::string *why = nullptr);
    // An instance of the type from the first of the bundle's factories that
    // makes one, or null.
    void *create(const std::string &typeUUID);
    // Calls one factory of the bundle by its function name directly.
    void *createWith(const std::string &factoryFunction, const char *typeUUID);

    // What the allocator gave and took back.
    size_t allocated() const { return allocated_; }
    size_t freed() const { return freed_; }
    platform::bundle::PlugInAllocator *allocator() { return &allocator_; }

  private:
    std::shared_ptr<platform::bundle::Bundle> bundle_;
    platform::bundle::PlugInAllocator allocator_;
    std::atomic<size_t> allocated_{0}, freed_{0};
};

}  // namespace corvel::testing
