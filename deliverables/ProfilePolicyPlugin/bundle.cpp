// ProfilePolicyPlugin: the configuration-profile policy, a factory plug-in
// the event agent installs.

#include "system/events/profilepolicy/profile_policy_plugin.h"

extern "C" __attribute__((visibility("default"))) void *ZuzuDudovIzeruFactory(void *allocator, const char *typeUUID) {
    return sys::ZuzuDudovIzeruFactory(allocator, typeUUID);
}
