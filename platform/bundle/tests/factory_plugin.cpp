// A factory plug-in the bundle tests build and load: one factory whose
// instances come from the host's allocator and count themselves with it.
// Its calls bind to the host's platform library when the bundle is opened.

#include <cstdint>
#include <cstring>

#include "platform/bundle/plugin_factory.h"

// An instance: its table, then its own fields.
namespace {

constexpr const char *kSampleFactory = "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C01";
constexpr const char *kSampleType = "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C02";
constexpr const char *kSampleInterface = "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C03";

struct SampleInterface {
    platform::bundle::PlugInUnknownInterface unknown;
    int64_t (*twice)(void *self, int64_t value);
};

struct SampleInstance {
    const SampleInterface *table;
    void *allocator;
    uint32_t references;
};

bool sameUUID(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

int32_t sampleQuery(void *self, const char *uuid, void **out) {
    namespace b = platform::bundle;
    if (sameUUID(uuid, kSampleInterface) || sameUUID(uuid, b::kPlugInInterfaceID) ||
        sameUUID(uuid, b::kPlugInBaseInterfaceID)) {
        ++static_cast<SampleInstance *>(self)->references;
        *out = self;
        return b::kPlugInResultOK;
    }
    *out = nullptr;
    return b::kPlugInResultNoInterface;
}
uint32_t sampleAddRef(void *self) { return ++static_cast<SampleInstance *>(self)->references; }
uint32_t sampleRelease(void *self) {
    auto *instance = static_cast<SampleInstance *>(self);
    const uint32_t left = --instance->references;
    if (left == 0) {
        platform::bundle::PlugInRemoveInstanceForFactory(kSampleFactory);
        platform::bundle::PlugInDeallocate(instance->allocator, instance);
    }
    return left;
}
int64_t sampleTwice(void *, int64_t value) { return value * 2; }

const SampleInterface kSampleTable = {{nullptr, sampleQuery, sampleAddRef, sampleRelease}, sampleTwice};

}  // namespace

extern "C" void *SampleFactory(void *allocator, const char *typeUUID) {
    if (!sameUUID(typeUUID, kSampleType)) return nullptr;
    auto *instance = static_cast<SampleInstance *>(platform::bundle::PlugInAllocate(allocator, sizeof(SampleInstance)));
    if (!instance) return nullptr;
    *instance = SampleInstance{&kSampleTable, allocator, 1};
    platform::bundle::PlugInAddInstanceForFactory(kSampleFactory);
    return instance;
}
