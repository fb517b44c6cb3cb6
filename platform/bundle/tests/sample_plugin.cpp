// A plug-in the bundle tests build and load: a principal class and a plain
// C entry point. It links no platform library; its runtime calls bind to the
// host's when the bundle is opened.

#include <cstdint>
#include <string>

#include "platform/runtime/runtime.h"

namespace {

class SamplePlugin : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SamplePlugin, platform::runtime::QFObject)
    std::string greeting() const { return "hello from the plug-in"; }
    std::string bundleIdentifier() const { return "com.ovrin.test.sample"; }
    int64_t twice(int64_t value) const { return value * 2; }
};

PLATFORM_RUNTIME_REGISTER(SamplePlugin) {
    c.method<&SamplePlugin::greeting>("greeting");
    c.method<&SamplePlugin::twice>("twice:");
    c.property<&SamplePlugin::bundleIdentifier>("bundleIdentifier");
    c.conformsTo("SampleGreeting");
}

}  // namespace

extern "C" int64_t SamplePluginFactory(int64_t seed) { return seed * 3; }

