// Request values of DiskZidizPlugin: each input is a property list (XML or
// binary), normalised as a "Path" value is; every path that comes out lies
// under the data root.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/events/diskzidiz/disk_zidiz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string rootPrefix = platform::paths::resolve("/");
    auto under = [&](const std::string &p) {
        if (p.rfind(rootPrefix.substr(0, rootPrefix.find_last_not_of('/') + 1), 0) != 0) std::abort();
    };
    // The bytes as one path.
    bool zidizRoot = false;
    if (auto p = sys::normalizeZidizPath(std::string(reinterpret_cast<const char *>(data), size), &zidizRoot)) under(*p);
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!parsed) return 0;
    platform::Value v = sys::normalizeZidizValue(*parsed, &zidizRoot);
    if (v.isArray()) {
        for (const auto &p : *v.asArray()) under(p.stringValue());
    } else if (v.isDictionary()) {
        for (const auto &[p, wanted] : *v.asDictionary()) {
            under(p);
            if (!wanted.isBool()) std::abort();
        }
    } else if (!v.isNull()) {
        std::abort();
    }
    return 0;
}
