#include "system/keybag/daemon/nvram.h"

#include "platform/devreg/devreg.h"
#include "system/keybag/daemon/kb_log.h"

namespace sys {
namespace {

namespace dr = platform::devreg;

// The options entry for one call (released by the holder).
struct Options {
    dr::io_registry_entry_t entry = dr::IO_OBJECT_NULL;
    Options() { entry = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, dr::kIODeviceTreeOptionsPath); }
    ~Options() {
        if (entry) dr::IOObjectRelease(entry);
    }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
};

}  // namespace

int getNVRam(const char *name, int *present, std::optional<std::string> *value) {
    if (present) *present = 0;
    if (value) value->reset();
    if (!name) return -1;
    Options options;
    if (!options.entry) return -1;
    platform::Value v = dr::IORegistryEntryCreateCFProperty(options.entry, name);
    if (v.isNull()) return 0;
    if (present) *present = 1;
    if (!value) return 0;
    if (const std::string *s = v.asString()) {
        *value = s->substr(0, kNVRamStringLimit);
    } else if (const platform::Bytes *d = v.asData()) {
        *value = std::string(d->begin(), d->end());
    }
    return 0;
}

int setNVRam(const char *name, const std::string &value) {
    if (!name) return -1;
    Options options;
    if (!options.entry) return -1;
    dr::IOReturn r = dr::IORegistryEntrySetCFProperty(options.entry, name, platform::Value(value));
    if (r != dr::kIOReturnSuccess) {
        KBLog(__func__, "Could not save value:%08x", static_cast<uint32_t>(r));
        return -1;
    }
    return 0;
}

int deleteNVRam(const char *name) {
    if (!name) return -1;
    Options options;
    if (!options.entry) return -1;
    dr::IOReturn r =
        dr::IORegistryEntrySetCFProperty(options.entry, dr::kIONVRAMDeletePropertyKey, platform::Value(name));
    if (r != dr::kIOReturnSuccess) {
        KBLog(__func__, "Could not save value:%08x", static_cast<uint32_t>(r));
        return -1;
    }
    return 0;
}

}  // namespace sys
