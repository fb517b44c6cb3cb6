#include "platform/extensions/extension_point.h"

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::extensions {

namespace {

// Only a plain file name may name a point, so an identifier never reaches
// outside the folder.
std::optional<std::string> pointFile(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos)
        return std::nullopt;
    return paths::resolve(kExtensionPointsFolder) + "/" + std::string(identifier) + ".plist";
}

}  // namespace

std::optional<Value::Dictionary> sdkDictionary(std::string_view identifier) {
    auto file = pointFile(identifier);
    if (!file) return std::nullopt;
    auto value = plist::readFile(*file);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
}

bool registerExtensionPoint(std::string_view identifier, const Value::Dictionary &sdk) {
    auto file = pointFile(identifier);
    if (!file || !paths::makeDirectories(paths::resolve(kExtensionPointsFolder))) return false;
    return plist::writeFileAtomically(*file, Value(sdk), plist::Format::Xml);
}

}  // namespace platform::extensions
