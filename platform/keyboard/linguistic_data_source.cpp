/*
 * Finds data-source bundles in a folder, loads them in name order and keeps one live instance of
 * each that qualifies. A bundle must load, have a principal class that conforms to the protocol,
 * and yield an object of the C++ type; failing one step skips that bundle alone.
 */
#include "platform/keyboard/linguistic_data_source.h"

#include <dirent.h>

#include <algorithm>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::keyboard {

namespace {

const log::Handle &hostLog() {
    static const auto *h = new log::Handle("com.ovrin.TextInput", "LinguisticDataSources");
    return *h;
}

}  // namespace

TILinguisticDataSourceMessage::~TILinguisticDataSourceMessage() = default;
TILinguisticDataSource::~TILinguisticDataSource() = default;

const std::vector<TILinguisticDataSourceHost::Source> &TILinguisticDataSourceHost::loadDataSources(
    const std::string &devicePath) {
    if (loaded_) return sources_;
    // Set before the work, so a folder that cannot be opened is not tried again, and a later call
    // with another path gets the first call's sources.
    loaded_ = true;
    const std::string folder = paths::resolve(devicePath);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return sources_;
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // ".bundle" is 7 characters long, so an entry named just that is passed over.
        if (name.size() > 7 && name.ends_with(".bundle")) names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order.
    std::sort(names.begin(), names.end());
    bundle::addAllowedDirectory(folder);
    for (const auto &name : names) {
        auto b = bundle::Bundle::bundleWithPath(folder + "/" + name);
        Error error;
        if (!b || !b->loadAndReturnError(&error)) {
            hostLog().error("Cannot load the data source %s: %@", name, error);
            continue;
        }
        runtime::Class *cls = b->principalClass();
        if (!cls || !cls->conformsToProtocol(kTILinguisticDataSourceProtocol)) {
            hostLog().error("%s has no data source for its principal class", name);
            continue;
        }
        runtime::Id instance = cls->createInstance();
        auto *source = dynamic_cast<TILinguisticDataSource *>(instance.get());
        if (!source) {
            hostLog().error("%s's principal class is no data source", name);
            continue;
        }
        // source points into the object that the Id holds; moving the Id does not move the object.
        sources_.push_back({b->bundleIdentifier(), std::move(instance), source});
    }
    return sources_;
}

}  // namespace platform::keyboard
