/*
 * Resolves the time framework's paths under the data root and fills its folder with the built-in
 * property lists that are absent.
 */
#include "platform/time/time_framework.h"

#include <sys/stat.h>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::time {

std::string pathForResource(std::string_view name, std::string_view type) {
    std::string path = paths::resolve(kFrameworkFolder) + "/" + std::string(name);
    if (!type.empty()) path += "." + std::string(type);
    return path;
}

std::string timeSourcesPath() { return paths::resolve(kTimeSourcesFolder); }

bool installShippedResources(Error *error) {
    if (!paths::makeDirectories(paths::resolve(kFrameworkFolder)) || !paths::makeDirectories(timeSourcesPath())) {
        setError(error, Error::make("com.ovrin.platform.time", 1, "cannot make " + paths::resolve(kFrameworkFolder)));
        return false;
    }
    for (const ShippedResource &resource : shippedResources()) {
        const std::string path = pathForResource(resource.name, "plist");
        struct stat st {};
        // lstat sees the link itself, so even a link to nothing counts as a file that is there and
        // is not replaced.
        if (::lstat(path.c_str(), &st) == 0) continue;
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(resource.text.data()),
                                             resource.text.size());
        // Text that does not parse is never written. The loop ends at the first failure; files
        // already laid out stay and are skipped next time.
        auto value = plist::parse(bytes, error);
        if (!value || !plist::writeFileAtomically(path, *value, plist::Format::Xml, error)) return false;
    }
    return true;
}

}  // namespace platform::time
