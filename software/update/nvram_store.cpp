/*
 * Reads, sets, deletes and syncs firmware variables through whichever store is current. The free
 * functions ask nvram_store() anew for each call, so installing another store redirects the next
 * one. The registry store looks up the options entry per call and holds it no longer than that,
 * while the memory store keeps a dictionary and imitates the delete and sync control keys.
 */
#include "software/update/nvram_store.h"

#include <mutex>

#include "platform/devreg/devreg.h"

namespace software::update {

namespace dr = platform::devreg;
using platform::Value;

namespace {

// The options entry for one call, released by the holder.
struct OptionsEntry {
    dr::io_registry_entry_t entry = dr::IO_OBJECT_NULL;
    OptionsEntry() { entry = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, dr::kIODeviceTreeOptionsPath); }
    ~OptionsEntry() {
        if (entry) dr::IOObjectRelease(entry);
    }
    // The destructor releases the entry, so a copy would release it twice.
    OptionsEntry(const OptionsEntry &) = delete;
    OptionsEntry &operator=(const OptionsEntry &) = delete;
};

class RegistryNvramStore : public NvramStore {
  public:
    // The temporary lives until the end of the full expression, so the entry is released after the
    // comparison.
    bool present() override { return OptionsEntry().entry != dr::IO_OBJECT_NULL; }
    std::optional<Value::Dictionary> copyAll() override {
        OptionsEntry options;
        if (!options.entry) return std::nullopt;
        Value all;
        if (dr::IORegistryEntryCreateCFProperties(options.entry, &all) != dr::kIOReturnSuccess || !all.asDictionary())
            return std::nullopt;
        return *all.asDictionary();
    }
    Value copy(const std::string &name) override {
        OptionsEntry options;
        if (!options.entry) return Value();
        return dr::IORegistryEntryCreateCFProperty(options.entry, name);
    }
    IOReturn setProperty(const std::string &key, const Value &value) override {
        OptionsEntry options;
        if (!options.entry) return dr::kIOReturnNotFound;
        return dr::IORegistryEntrySetCFProperty(options.entry, key, value);
    }
};

std::mutex storeMutex;
std::shared_ptr<NvramStore> installed;

}  // namespace

NvramStore &nvram_store() {
    static RegistryNvramStore registry;
    // The lock covers the choice of store, not its use: the caller gets a plain reference, so an
    // installed store has to stay alive until calls on it are done.
    std::lock_guard lock(storeMutex);
    if (installed) return *installed;
    return registry;
}

void set_nvram_store(std::shared_ptr<NvramStore> store) {
    std::lock_guard lock(storeMutex);
    installed = std::move(store);
}

IOReturn nvram_delete_variable(const std::string &name) {
    return nvram_store().setProperty(dr::kIONVRAMDeletePropertyKey, Value(name));
}

IOReturn nvram_sync(const std::string &name) { return nvram_store().setProperty(dr::kIONVRAMSyncNowPropertyKey, Value(name)); }

std::optional<std::string> nvram_copy_string(const std::string &name) {
    const Value v = nvram_store().copy(name);
    if (const auto *s = v.asString()) return *s;
    // Bytes are taken as they are, with embedded or trailing zeros kept in the text.
    if (const auto *d = v.asData()) return std::string(d->begin(), d->end());
    return std::nullopt;
}

std::optional<Value::Dictionary> MemoryNvramStore::copyAll() {
    if (!present_ || !readable_) return std::nullopt;
    return variables_;
}

Value MemoryNvramStore::copy(const std::string &name) {
    if (!present_) return Value();
    auto it = variables_.find(name);
    return it == variables_.end() ? Value() : it->second;
}

IOReturn MemoryNvramStore::setProperty(const std::string &key, const Value &value) {
    if (!present_) return dr::kIOReturnNotFound;
    // The control keys are handled before the general store at the end, so they do not land in the
    // dictionary as variables.
    if (key == dr::kIONVRAMDeletePropertyKey) {
        const auto *name = value.asString();
        if (!name) return dr::kIOReturnBadArgument;
        if (failDeletes_.count(*name)) return failCode_;
        // Deleting a name that is absent also answers success, since erase simply finds nothing.
        variables_.erase(*name);
        return dr::kIOReturnSuccess;
    }
    if (key == dr::kIONVRAMSyncNowPropertyKey) {
        if (failSync_) return failCode_;
        // Counts the syncs that succeeded; a failing one returns before this.
        ++syncs_;
        return dr::kIOReturnSuccess;
    }
    // Text comes back from copy() as bytes, which is why nvram_copy_string accepts both types.
    if (const auto *s = value.asString()) variables_[key] = Value(platform::Bytes(s->begin(), s->end()));
    else variables_[key] = value;
    return dr::kIOReturnSuccess;
}

}  // namespace software::update
