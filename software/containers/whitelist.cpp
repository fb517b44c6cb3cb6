#include "software/containers/whitelist.h"

#include "software/containers/support.h"

namespace software {

namespace {
std::map<std::string, std::string> identity(std::initializer_list<const char *> ids) {
    std::map<std::string, std::string> m;
    for (const char *id : ids) m.emplace(id, id);
    return m;
}
std::optional<std::string> find(const std::map<std::string, std::string> &m, const std::string &k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
}
}  // namespace

HSMWhitelist::HSMWhitelist(std::map<std::string, std::string> systemMapping,
                           std::map<std::string, std::string> groupMapping)
    : system_(std::move(systemMapping)), group_(std::move(groupMapping)) {}

HSMWhitelist HSMWhitelist::builtIn(bool internalBuild) {
    auto groups = identity({
        "systemgroup.com.ovrin.configurationprofiles",
        "systemgroup.com.ovrin.swupdateinfo",
        "systemgroup.com.ovrin.appregistry.iconcache",
        "systemgroup.com.ovrin.devicefinder.managed",
        "systemgroup.com.ovrin.ondemandresources",
        "systemgroup.com.ovrin.devicefacts.cache",
        "systemgroup.com.ovrin.urlstorage.resources",
        "systemgroup.com.ovrin.installcoordination",
    });
    if (internalBuild) groups.emplace("systemgroup.com.ovrin.codecoverage", "systemgroup.com.ovrin.codecoverage");
    return HSMWhitelist(identity({"com.ovrin.mapdatad", "com.ovrin.ondemandresourcesd"}), std::move(groups));
}

HSMWhitelist &HSMWhitelist::sharedWhitelist() {
    static auto *shared = new HSMWhitelist(builtIn(isInternalBuild()));
    return *shared;
}

std::optional<std::string> HSMWhitelist::wellknownSystemContainerForId(const std::string &id) const {
    return find(system_, id);
}
std::optional<std::string> HSMWhitelist::wellknownSystemGroupContainerForId(const std::string &id) const {
    return find(group_, id);
}
bool HSMWhitelist::systemContainerIdIsWellknown(const std::string &id) const { return system_.count(id) > 0; }
bool HSMWhitelist::systemGroupContainerIdIsWellknown(const std::string &id) const { return group_.count(id) > 0; }
std::vector<std::string> HSMWhitelist::wellknownSystemContainers() const {
    std::vector<std::string> v;
    for (const auto &[k, _] : system_) v.push_back(k);
    return v;
}
std::vector<std::string> HSMWhitelist::wellknownSystemGroupContainers() const {
    std::vector<std::string> v;
    for (const auto &[k, _] : group_) v.push_back(k);
    return v;
}
bool HSMWhitelist::containerIdIsWellknownClass(const std::string &id, uint64_t c) const {
    if (c == 13) return systemGroupContainerIdIsWellknown(id);
    if (c == 12) return systemContainerIdIsWellknown(id);
    return false;
}
std::optional<std::string> HSMWhitelist::wellknownContainerForIdClass(const std::string &id, uint64_t c) const {
    if (c == 12) return wellknownSystemContainerForId(id);
    if (c == 13) return wellknownSystemGroupContainerForId(id);
    return std::nullopt;
}

}  // namespace software
