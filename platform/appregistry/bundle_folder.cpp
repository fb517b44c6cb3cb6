#include "platform/appregistry/bundle_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/base/utf8.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_identity.h"
#include "platform/paths/canonical.h"
#include "platform/paths/paths.h"

namespace platform::appregistry {

std::vector<std::string> resolvedApplicationFolders() {
    std::vector<std::string> out;
    for (const char *applications : kApplicationFolders) {
        std::error_code ec;
        const std::string parent = std::filesystem::canonical(paths::resolve(applications), ec).string();
        if (!ec && !parent.empty()) out.push_back(parent);
    }
    return out;
}

std::optional<std::string> resolveBundleFolderIn(const std::string &bundleFolder,
                                                 const std::vector<std::string> &applicationFolders) {
    if (bundleFolder.empty() || bundleFolder[0] != '/') return std::nullopt;
    const std::string path = paths::resolve(bundleFolder);
    // Inside an application folder only what lies below it needs resolving.
    std::string_view base;
    for (const std::string &parent : applicationFolders)
        if (path.starts_with(parent)) base = parent;
    const std::optional<std::string> folder = paths::canonical(path, base);
    if (!folder) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) return std::nullopt;
    for (const std::string &parent : applicationFolders) {
        // Strictly inside: the application folder itself is no bundle.
        const bool inside = parent.back() == '/' ? folder->size() > parent.size() && folder->starts_with(parent)
                                                 : folder->size() > parent.size() + 1 && folder->starts_with(parent) &&
                                                       (*folder)[parent.size()] == '/';
        if (inside) return folder;
    }
    return std::nullopt;
}

std::optional<std::string> resolveBundleFolder(const std::string &bundleFolder) {
    return resolveBundleFolderIn(bundleFolder, resolvedApplicationFolders());
}

std::optional<ApplicationRecord> applicationRecordForBundleFolder(const std::string &bundleFolder,
                                                                  const std::string &bundleType, Error *error) {
    auto folder = resolveBundleFolder(bundleFolder);
    if (!folder) {
        setError(error, Error::make(kErrorDomain, kErrorRefused,
                                    bundleFolder + " is no bundle folder inside the application folders"));
        return std::nullopt;
    }
    auto bundle = bundle::Bundle::bundleWithCanonicalPathUncached(*folder, error);
    if (!bundle) return std::nullopt;
    ApplicationRecord r;
    r.bundleID = bundle->bundleIdentifier();
    if (r.bundleID.empty()) {
        setError(error, Error::make(kErrorDomain, kErrorRefused, "the Info.plist of " + bundleFolder + " names no identifier"));
        return std::nullopt;
    }
    for (const char *key : {"CFBundleDisplayName", "CFBundleName"}) {
        const Value *name = bundle->objectForInfoDictionaryKey(key);
        if (name && name->asString() && !name->asString()->empty()) {
            r.displayName = *name->asString();
            break;
        }
    }
    r.bundleFolder = bundleFolder;
    r.bundleType = bundleType;
    r.urlSchemes = urlSchemesOfInfoDictionary(bundle->infoDictionary());
    // The program the shell starts for the app: a plain name inside the
    // bundle, never a path out of it.
    const Value *exe = bundle->objectForInfoDictionaryKey(bundle::kExecutableKey);
    const std::string *name = exe ? exe->asString() : nullptr;
    if (name && !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos)
        r.executable = *folder + "/" + *name;
    // The registry writes its whole list at every change: one record with
    // text that is not UTF-8 would leave it taking no change at all.
    const auto utf8 = [](const std::string &text) { return isValidUTF8(text); };
    if (!utf8(r.bundleFolder) || !utf8(r.bundleID) || !utf8(r.displayName) || !utf8(r.executable) ||
        !std::all_of(r.urlSchemes.begin(), r.urlSchemes.end(), utf8)) {
        setError(error, Error::make(kErrorDomain, kErrorRefused,
                                    "the bundle " + withBadUTF8Replaced(bundleFolder) + " names text that is not UTF-8"));
        return std::nullopt;
    }
    return r;
}

bool holdsOnlyUTF8(const Value &value) {
    if (value.isString()) return isValidUTF8(value.stringValue());
    if (const auto *array = value.asArray())
        return std::all_of(array->begin(), array->end(), [](const Value &e) { return holdsOnlyUTF8(e); });
    if (const auto *dictionary = value.asDictionary())
        return std::all_of(dictionary->begin(), dictionary->end(), [](const auto &entry) {
            return isValidUTF8(entry.first) && holdsOnlyUTF8(entry.second);
        });
    return true;
}

std::optional<std::string> bundleURLOfRecord(const ApplicationRecord &record) {
    auto folder = resolveBundleFolder(record.bundleFolder);
    if (!folder) return std::nullopt;
    std::string url = "file://" + *folder;
    if (url.back() != '/') url += '/';
    return url;
}

Value::Dictionary entitlementsOfRecord(const ApplicationRecord &record) {
    if (record.executable.empty()) return {};
    const auto identity = codesign::codeIdentityOfExecutable(record.executable);
    if (!identity.isValidlySigned()) return {};
    return identity.entitlements;
}

std::optional<Value> pluginInformationOfRecord(const ApplicationRecord &record) {
    if (!record.isExtension()) return std::nullopt;
    Value info = Value::dictionary();
    info.set(kPluginIdentifierKey, record.bundleID);
    if (auto folder = resolveBundleFolder(record.bundleFolder)) info.set(kPluginPathKey, *folder);
    if (!record.containingAppIdentifier.empty()) {
        info.set(kPluginContainingAppIdentifierKey, record.containingAppIdentifier);
        if (auto app = applicationForBundleID(record.containingAppIdentifier))
            if (auto folder = resolveBundleFolder(app->bundleFolder)) info.set(kPluginContainingAppPathKey, *folder);
    }
    return info;
}

std::optional<Value> pluginInformationForExecutable(const std::string &executable) {
    auto record = recordForExecutable(executable);
    if (!record) return std::nullopt;
    return pluginInformationOfRecord(*record);
}

std::vector<Value> discoverPlugins(const Value::Dictionary &matching, Error *error) {
    std::vector<Value> out;
    for (const ApplicationRecord &record : installedApplications(error)) {
        if (!record.isExtension()) continue;
        auto folder = resolveBundleFolder(record.bundleFolder);
        auto bundle = folder ? bundle::Bundle::bundleWithPathUncached(*folder) : nullptr;
        const Value *extension = bundle ? bundle->infoDictionary().get("QFExtension") : nullptr;
        if (!extension || !extension->isDictionary()) continue;
        Value attributes = Value::dictionary();
        if (const Value *given = extension->get("QFExtensionAttributes"); given && given->isDictionary())
            attributes = *given;
        if (const Value *point = extension->get("QFExtensionPointIdentifier"); point && point->isString())
            attributes.set(kPluginExtensionPointNameKey, *point);
        attributes.set(kPluginBundleIdentifierKey, record.bundleID);
        bool matches = true;
        for (const auto &[key, value] : matching) {
            const Value *have = attributes.get(key);
            if (!have || !(*have == value)) matches = false;
        }
        if (matches) out.push_back(std::move(attributes));
    }
    return out;
}

std::optional<std::vector<uint8_t>> iconDataOfRecordForVariant(const ApplicationRecord &record, int64_t variant) {
    auto folder = resolveBundleFolder(record.bundleFolder);
    if (!folder) return std::nullopt;
    const std::string path = *folder + "/Icon-" + std::to_string(variant) + ".png";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<uint8_t>> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= kMaxIconDataSize) {
        std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
        size_t at = 0;
        while (at < data.size()) {
            const ssize_t n = ::read(fd, data.data() + at, data.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        // A file that changed size while read is no icon.
        if (at == data.size()) out = std::move(data);
    }
    ::close(fd);
    return out;
}

}  // namespace platform::appregistry
