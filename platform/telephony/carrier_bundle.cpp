/*
 * Installing checks the file URL's folder, then appends its device path to a property-list array
 * that the listing function reads back; the connection only has to be non-null, as its name and
 * callback play no part.
 */
#include "platform/telephony/carrier_bundle.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::telephony {

namespace fs = std::filesystem;

CTServerConnectionRef _CTServerConnectionCreate(const std::string &name, std::function<void()> callback) {
    auto c = std::make_shared<CTServerConnection>();
    c->name = name;
    c->callback = std::move(callback);
    return c;
}

CTError _CTServerConnectionInstallCarrierBundle(const CTServerConnectionRef &connection, const std::string &fileURL,
                                                const Value &) {
    if (!connection || fileURL.rfind("file://", 0) != 0) return {kCTErrorDomainPOSIX, EINVAL};
    const std::string devicePath = fileURL.substr(7);
    const fs::path folder = paths::resolve(devicePath);
    std::error_code ec;
    if (folder.extension() != ".bundle" || !fs::is_directory(folder, ec) || !fs::is_regular_file(folder / "Info.plist", ec))
        return {kCTErrorDomainPOSIX, ENOENT};
    // Held from the read to the write, so that two threads installing at once cannot overwrite
    // each other's entry.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const std::string record = paths::resolve(kCarrierBundleRecord);
    auto existing = plist::readFile(record);
    // A missing or non-array record starts an empty list, which then replaces it.
    Value list = existing && existing->isArray() ? *existing : Value::array();
    // Installing the same path again adds a second entry.
    list.push(Value(devicePath));
    fs::create_directories(fs::path(record).parent_path(), ec);
    if (!plist::writeFileAtomically(record, list, plist::Format::Binary)) return {kCTErrorDomainPOSIX, EIO};
    return {};
}

std::vector<std::string> installedCarrierBundles() {
    std::vector<std::string> out;
    auto list = plist::readFile(paths::resolve(kCarrierBundleRecord));
    // Without a readable array the result is empty; entries that aren't strings are skipped.
    if (list && list->asArray())
        for (const Value &v : *list->asArray())
            if (v.asString()) out.push_back(*v.asString());
    return out;
}

}  // namespace platform::telephony
