#pragma once
// The event agent's factory plug-ins: a bundle that is no event provider
// but does work of its own in the agent (a policy that follows the SIM and
// the lock state, say). Its Info.plist names its factories and the types
// they make, as UUID texts:
//
//   kPlugInFactoriesKey  {factory UUID: the factory function's name}
//   kPlugInTypesKey      {type UUID: [factory UUID, …]}
//
// For every factory listed under kEventAgentPlugInType the agent calls
//   extern "C" void *Factory(void *allocator, const char *typeUUID)
// which answers an instance record whose first field points to an
// EventAgentPlugInInterface table (null for a type it does not make); the
// agent asks it for kEventAgentPlugInInterfaceID, calls install on what it
// gets, releases the factory's reference and keeps the interface's for the
// life of the agent, releasing it as the agent goes.
//
// An event module names its entry under kEventModuleEntryKey:
//   extern "C" void Entry(nbx_event_module_t module)
// called once after loading with the module's handle, whose serial queue
// (nbx_event_module_get_queue) is where the module does its work. The
// handle lives as long as the agent; a module keeps its queue, not the handle.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bundle/plugin_factory.h"
#include "platform/dispatch/queue.h"

namespace platform::launch {

// The platform's factory plug-ins (platform/bundle/plugin_factory.h).
inline constexpr const char *kPlugInFactoriesKey = bundle::kPlugInFactoriesKey;
inline constexpr const char *kPlugInTypesKey = bundle::kPlugInTypesKey;

inline constexpr const char *kEventAgentPlugInType = "FC86416D-6164-2070-726F-70735C216EC0";
inline constexpr const char *kEventAgentPlugInInterfaceID = "FD86416D-6164-2070-726F-70735C216EC0";
// Every instance also answers the base interface.
inline constexpr const char *kPlugInBaseInterfaceID = bundle::kPlugInBaseInterfaceID;

inline constexpr int32_t kPlugInResultOK = bundle::kPlugInResultOK;
inline constexpr int32_t kPlugInResultNoInterface = bundle::kPlugInResultNoInterface;

struct EventAgentPlugInInterface {
    void *reserved;
    // Answers the instance (a reference added) in *out with kPlugInResultOK,
    // or null with kPlugInResultNoInterface.
    int32_t (*queryInterface)(void *self, const char *interfaceUUID, void **out);
    uint32_t (*addRef)(void *self);
    uint32_t (*release)(void *self);
    void (*install)(void *self);
};

using EventAgentPlugInFactory = bundle::PlugInFactoryFunction;

// The table of an instance record.
inline EventAgentPlugInInterface *plugInInterfaceOf(void *instance) {
    return instance ? *static_cast<EventAgentPlugInInterface **>(instance) : nullptr;
}

inline constexpr const char *kEventModuleEntryKey = "CorvelEventModuleEntry";

struct nbx_event_module {
    std::string name;
    std::shared_ptr<dispatch::Queue> queue;
};
using nbx_event_module_t = nbx_event_module *;
using EventModuleEntry = void(nbx_event_module_t module);

inline std::shared_ptr<dispatch::Queue> nbx_event_module_get_queue(nbx_event_module_t module) {
    return module ? module->queue : nullptr;
}

}  // namespace platform::launch
