#pragma once
// Factory plug-ins: a bundle whose Info.plist names its factories and the
// types they make, as UUID texts,
//
//   kPlugInFactoriesKey  {factory UUID: the factory function's name}
//   kPlugInTypesKey      {type UUID: [factory UUID, …]}
//
// each factory being
//   extern "C" void *Factory(void *allocator, const char *typeUUID)
// given the host's allocator (a PlugInAllocator, or null for the heap) and
// answering an instance record whose first field points to an interface
// table, or null for a type it does not make. Every table begins with a
// reserved word, QueryInterface, AddRef and Release (PlugInUnknownInterface);
// QueryInterface adds a reference and answers the instance for an
// interface UUID it has, else null and kPlugInResultNoInterface. An
// instance registers itself with its factory while it lives
// (PlugInAddInstanceForFactory), so the host sees what is still made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::bundle {

class Bundle;

inline constexpr const char *kPlugInFactoriesKey = "CorvelPlugInFactories";
inline constexpr const char *kPlugInTypesKey = "CorvelPlugInTypes";
// The platform's plug-in interface, and the base interface every instance
// answers.
inline constexpr const char *kPlugInInterfaceID = "C244E858-109C-11D4-91D4-0050E4C6426F";
inline constexpr const char *kPlugInBaseInterfaceID = "00000000-0000-0000-C000-000000000046";

inline constexpr int32_t kPlugInResultOK = 0;
inline constexpr int32_t kPlugInResultNoInterface = static_cast<int32_t>(0x80000004u);

// The host's allocator, which a plug-in makes its instances from and frees
// them to.
struct PlugInAllocator {
    void *context;
    void *(*allocate)(void *context, size_t size);
    void (*deallocate)(void *context, void *pointer);
};
// From the allocator (void *: as a factory gets it), or the heap for null.
void *PlugInAllocate(void *allocator, size_t size);
void PlugInDeallocate(void *allocator, void *pointer);

struct PlugInUnknownInterface {
    void *reserved;
    int32_t (*queryInterface)(void *self, const char *interfaceUUID, void **out);
    uint32_t (*addRef)(void *self);
    uint32_t (*release)(void *self);
};
inline PlugInUnknownInterface *plugInUnknownOf(void *instance) {
    return instance ? *static_cast<PlugInUnknownInterface **>(instance) : nullptr;
}

using PlugInFactoryFunction = void *(void *allocator, const char *typeUUID);

// Instances live per factory (upper or lower case UUID texts are one).
void PlugInAddInstanceForFactory(const char *factoryUUID);
void PlugInRemoveInstanceForFactory(const char *factoryUUID);
size_t PlugInInstanceCountForFactory(const std::string &factoryUUID);

// The factories of the bundle (loaded) that make the type, in the order
// its Info.plist lists them; a name with no function is left out.
std::vector<std::pair<std::string, PlugInFactoryFunction *>> factoriesForPlugInType(Bundle &bundle,
                                                                                    const std::string &typeUUID);
// One instance of the type from each of those factories that makes one.
std::vector<void *> createInstancesForPlugInType(Bundle &bundle, const std::string &typeUUID, void *allocator);

}  // namespace platform::bundle
