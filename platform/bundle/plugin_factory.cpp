/*
 * Finds and calls the factory functions a bundle declares, and counts the instances they have
 * alive. The host looks up factories by type and calls each with its allocator; plug-in code
 * allocates through the same pair of functions and reports its instances as they come and go. UUID
 * texts are compared in upper case throughout, and the counts sit in one map behind a mutex.
 */
#include "platform/bundle/plugin_factory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/bundle/bundle.h"

namespace platform::bundle {

namespace {

std::mutex gFactoriesMutex;
std::map<std::string, size_t> gInstances;

// Works on its own copy of the text; the unsigned char parameter keeps toupper defined for bytes
// that are negative as char.
std::string key(std::string uuid) {
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::toupper(c); });
    return uuid;
}

}  // namespace

void *PlugInAllocate(void *allocator, size_t size) {
    auto *a = static_cast<PlugInAllocator *>(allocator);
    return a && a->allocate ? a->allocate(a->context, size) : std::malloc(size);
}

// Needs the allocator the pointer came from: memory from a host's allocate must not reach
// std::free.
void PlugInDeallocate(void *allocator, void *pointer) {
    auto *a = static_cast<PlugInAllocator *>(allocator);
    if (a && a->deallocate)
        a->deallocate(a->context, pointer);
    else
        std::free(pointer);
}

void PlugInAddInstanceForFactory(const char *factoryUUID) {
    if (!factoryUUID) return;
    std::lock_guard lock(gFactoriesMutex);
    // A factory not yet in the map starts at 0 and becomes 1.
    ++gInstances[key(factoryUUID)];
}

void PlugInRemoveInstanceForFactory(const char *factoryUUID) {
    if (!factoryUUID) return;
    std::lock_guard lock(gFactoriesMutex);
    auto it = gInstances.find(key(factoryUUID));
    if (it == gInstances.end()) return;
    // Erasing at zero keeps the count from wrapping below it: a further remove finds no entry and
    // returns.
    if (--it->second == 0) gInstances.erase(it);
}

size_t PlugInInstanceCountForFactory(const std::string &factoryUUID) {
    std::lock_guard lock(gFactoriesMutex);
    auto it = gInstances.find(key(factoryUUID));
    return it == gInstances.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, PlugInFactoryFunction *>> factoriesForPlugInType(Bundle &bundle,
                                                                                    const std::string &typeUUID) {
    std::vector<std::pair<std::string, PlugInFactoryFunction *>> out;
    const Value *types = bundle.infoDictionary().get(kPlugInTypesKey);
    const Value *factories = bundle.infoDictionary().get(kPlugInFactoriesKey);
    if (!types || !types->isDictionary() || !factories || !factories->isDictionary()) return out;
    const Value *listed = nullptr;
    // Scanned rather than looked up, since the dictionary's keys keep the case they were written
    // in.
    for (const auto &[type, ids] : *types->asDictionary())
        if (key(type) == key(typeUUID)) listed = &ids;
    if (!listed || !listed->isArray()) return out;
    for (const Value &factoryID : *listed->asArray()) {
        if (!factoryID.isString()) continue;
        const Value *name = nullptr;
        for (const auto &[id, n] : *factories->asDictionary())
            if (key(id) == key(factoryID.stringValue())) name = &n;
        auto *f = name && name->isString() ? bundle.functionNamed<PlugInFactoryFunction>(name->stringValue()) : nullptr;
        if (f) out.emplace_back(factoryID.stringValue(), f);
    }
    return out;
}

std::vector<void *> createInstancesForPlugInType(Bundle &bundle, const std::string &typeUUID, void *allocator) {
    std::vector<void *> out;
    for (const auto &[id, factory] : factoriesForPlugInType(bundle, typeUUID))
        if (void *instance = factory(allocator, typeUUID.c_str())) out.push_back(instance);
    return out;
}

}  // namespace platform::bundle
