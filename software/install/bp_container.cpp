#include "software/install/bp_container.h"

#include <set>

#include "platform/notify/distributed.h"
#include "software/install/bp_bundle_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"

namespace software {

namespace {

bool isNotFound(const Error &e) {
    return e.domain() == kBPContainerManagerErrorDomain && e.code() == kBPContainerManagerNotFound;
}

bool isDataClass(uint64_t c) { return c == 2 || c == 4 || c == 6 || c == 7; }

void postDemotion(const std::string &identifier, bool errorOccurred) {
    Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)},
                           {kBPDemotionCompleteErrorOccurredKey, Value(errorOccurred)}};
    platform::notify::DistributedCenter::defaultCenter().post(kBPDemotionCompleteNotificationName, Value(info));
    BPLog(kBPLogDebug, "makeContainerLiveReplacingContainerReasonWithError", "Posted downgrade notification with userInfo %@",
          Value(info));
}

}  // namespace

Error _BPContainerWrapError(const std::string &what) {
    return _CreateAndLogError("initWithContainer", __LINE__, BPInstallerErrorDomain, 4, nullptr, nullptr,
                              "Failed to create BPContainer instance for %@", what);
}

std::shared_ptr<BPHSMContainer> _BPFreshTemporaryContainer(const std::string &identifier, uint64_t contentClass,
                                                           Error *error) {
    auto client = BPContainerClient::shared();
    bool existed = false;
    auto raw = client->temporaryContainer(contentClass, identifier, &existed, error);
    if (!raw) return nullptr;
    if (existed) {
        const std::string what = raw->description();
        client->destroy(*raw, [what](const std::optional<Error> &e) {
            if (e)
                BPLog(kBPLogError, "tempContainerWithIdentifierOfContentClassError",
                      "Failed to destroy already existing temp container %@ : %@", what, *e);
        });
        raw = client->temporaryContainer(contentClass, identifier, &existed, error);
        if (!raw) return nullptr;
        if (existed) {
            platform::setError(error, _CreateAndLogError("tempContainerWithIdentifierOfContentClassError", __LINE__,
                                                         BPInstallerErrorDomain, 4, nullptr, nullptr,
                                                         "Unable to get a fresh temporary container with class %ld for identifier %@.",
                                                         static_cast<long>(contentClass), identifier));
            return nullptr;
        }
    }
    return raw;
}

bool BPContainer::initWithContainer(std::shared_ptr<BPHSMContainer> container) {
    if (!container) return false;
    container_ = std::move(container);
    if (container_->temporary) status_ = BPContainerStatusStaged;
    else if (container_->info && container_->info->count(kBPSafeHarborInfoKey)) status_ = BPContainerStatusSafeHarbor;
    else status_ = BPContainerStatusLive;
    return true;
}

bool BPContainer::makeContainerLiveReplacingContainerReasonWithError(const std::shared_ptr<BPContainer> &existing,
                                                                    int64_t reason, Error *error) {
    auto client = BPContainerClient::shared();
    if (!existing && reason != 3) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr,
                                                  "Existing container was nil but replacement reason was not NewContainer; given %ld",
                                                  static_cast<long>(reason)));
        return false;
    }
    const std::string path = containerURL().value_or("(null)");
    switch (status_) {
    case BPContainerStatusLive: {
        Error e;
        if (!client->recreateDefaultStructure(*container_, &e))
            BP_LOG_ERROR("Failed to re-create default container structure for container %@: %@", description(), e);
        return true;
    }
    case BPContainerStatusSafeHarbor: {
        Error e;
        if (!client->setInfoValue(*container_, kBPSafeHarborInfoKey, nullptr, &e)) {
            platform::setError(error, BP_LOGGED_ERROR(22, &e, nullptr, "Failed to make safe harbor container live %@",
                                                      description()));
            return false;
        }
        BP_LOG_NOTICE("Removed safe harbor attribute for %@ at %@", container_->identifier, path);
        status_ = BPContainerStatusLive;
        return true;
    }
    case BPContainerStatusStaged: {
        const std::string identifier = container_->identifier;
        const uint64_t cls = container_->contentClass;
        auto completion = [identifier, cls, reason](const std::optional<Error> &e) {
            if (e)
                BPLog(kBPLogError, "makeContainerLiveReplacingContainerReasonWithError",
                      "An error occurred when deleting after replacing a container of class %ld with identifier %@ : %@",
                      static_cast<long>(cls), identifier, *e);
            if (reason == 1 && cls == 1) postDemotion(identifier, e.has_value());
        };
        Error e;
        if (!client->replace(existing ? existing->container_.get() : nullptr, *container_, completion, &e)) {
            platform::setError(error, BP_LOGGED_ERROR(22, &e, nullptr, "Failed to make staged container live %@",
                                                      description()));
            return false;
        }
        const std::string livePath = containerURL().value_or("(null)");
        Error infoError;
        if (client->infoValue(*container_, kBPSafeHarborInfoKey, &infoError)) {
            BP_LOG_NOTICE("Made safe harbor container active for %@ at %@", identifier, livePath);
            status_ = BPContainerStatusSafeHarbor;
        } else {
            BP_LOG_NOTICE("Made container live for %@ at %@", identifier, livePath);
            status_ = BPContainerStatusLive;
        }
        container_->temporary = false;
        return true;
    }
    default:
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Unknown container status: %lu",
                                                  static_cast<unsigned long>(status_)));
        return false;
    }
}

bool BPContainer::purgeContentWithError(Error *error) {
    if (!isDataClass(contentClass())) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Container (%ld) for identifier %@ is not a data container.",
                                                  static_cast<long>(contentClass()), container_->identifier));
        return false;
    }
    Error e;
    if (!BPContainerClient::shared()->wipe(*container_, &e)) {
        platform::setError(error, BP_LOGGED_ERROR(4, &e, nullptr, "Failed to wipe container for identifier %@.",
                                                  container_->identifier));
        return false;
    }
    return true;
}

uint64_t BPContainer::diskUsage() {
    Error e;
    const uint64_t bytes = BPContainerClient::shared()->diskUsage(*container_, &e);
    if (!e.domain().empty())
        BP_LOG_ERROR("Error getting disk usage for %@ (%ld): %@", container_->identifier,
                     static_cast<long>(contentClass()), e);
    return bytes;
}

bool BPContainer::captureStoreDataFromDirectoryDoCopyFailureIsFatalWithError(const std::string &directory, bool doCopy,
                                                                            bool failureIsFatal, Error *error) {
    const auto url = containerURL();
    if (!url) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Failed to get container URL"));
        return false;
    }
    return BPFileManager::defaultManager().captureStoreDataFromDirectoryToDirectoryDoCopyFailureIsFatalWithError(
        directory, *url, doCopy, failureIsFatal, error);
}

std::string BPContainer::description() const {
    return platform::format("<BPContainer status=%lu, container=%s>", static_cast<unsigned long>(status_),
                            container_ ? container_->description() : std::string("(null)"));
}

std::shared_ptr<BPContainer> BPContainer::_bundleContainerForIdentifierError(const std::string &identifier,
                                                                            Error *error) {
    Error e;
    auto app = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(identifier, false, nullptr, &e);
    if (app) return app;
    if (isNotFound(e)) {
        e = Error();
        auto vpn = BPBundleContainer::vpnPluginBundleContainerWithIdentifierCreateIfNeededCreatedError(identifier, false,
                                                                                                      nullptr, &e);
        if (vpn) return vpn;
    }
    platform::setError(error, e);
    return nullptr;
}

std::optional<std::vector<std::string>> BPContainer::_groupContainerIdentifiersForBundleId(const std::string &identifier) {
    uint64_t code = 1;
    auto answer = BPContainerClient::shared()->groupContainerIdentifiers(identifier, &code);
    if (!answer) {
        BP_LOG_ERROR("Error fetching group container identifiers for %@ : %llu", identifier,
                     static_cast<unsigned long long>(code));
        return std::nullopt;
    }
    if (!BPArrayContainsOnlyClass(*answer, Value::Type::String) || !answer->isArray()) {
        BP_LOG_ERROR("Got a non-array group container identifier list for %@ : %@", identifier, *answer);
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto &v : *answer->asArray()) out.push_back(*v.asString());
    return out;
}

std::optional<std::vector<std::shared_ptr<BPContainer>>> BPContainer::allContainersForIdentifierOptionsError(
    const std::string &identifier, uint64_t options, Error *error) {
    std::vector<std::shared_ptr<BPContainer>> out;
    const bool wantBundle = options & BPContainerOptionBundle, wantData = options & BPContainerOptionData,
               wantGroup = options & BPContainerOptionGroup;
    if (!wantBundle && !wantData && !wantGroup) return out;
    std::shared_ptr<BPExecutableBundle> bundle;
    Error e;
    auto bundleContainer = std::dynamic_pointer_cast<BPBundleContainer>(_bundleContainerForIdentifierError(identifier, &e));
    if (bundleContainer) {
        bundle = bundleContainer->bundle();
        if (wantBundle) out.push_back(bundleContainer);
    } else if (isNotFound(e)) {
        if (options & BPContainerOptionRequireBundle) {
            platform::setError(error, BP_LOGGED_ERROR(26, nullptr, nullptr, "No bundle container found for identifier %@",
                                                      identifier));
            return std::nullopt;
        }
    } else {
        platform::setError(error, e);
        return std::nullopt;
    }
    if ((wantData || wantGroup) && !bundle) {
        auto &config = BPGlobalConfiguration::sharedInstance();
        std::optional<Value> entry;
        for (const auto &map : {config.systemAppBundleIDToInfoMap(), config.internalAppBundleIDToInfoMap(),
                                config.diskImageAppBundleIDToInfoMap()}) {
            if (auto it = map.find(identifier); it != map.end()) {
                entry = it->second;
                break;
            }
        }
        if (!entry) {
            BP_LOG_ERROR("Failed to find app with bundle ID %@", identifier);
        } else {
            const Value *url = entry->get("com.ovrin.BundlePlacement.bundleURL");
            if (!url || !url->isString()) {
                BP_LOG_ERROR("Failed to get bundle URL for system app with id %@", identifier);
            } else {
                Error be;
                bundle = BPExecutableBundle::bundleForURLError<BPExecutableBundle>(*url->asString(), &be);
                if (!bundle) BP_LOG_ERROR("Failed to create bundle object for system app %@ at %@", identifier, *url->asString());
            }
        }
    }
    if (bundle) {
        std::set<std::string> groups;
        auto collect = [&](const std::string &id) {
            if (auto g = _groupContainerIdentifiersForBundleId(id)) groups.insert(g->begin(), g->end());
        };
        if (auto vpns = bundle->vpnPluginIdentifiers()) {
            for (const auto &v : *vpns) {
                const std::string vpnID = *v.asString();
                Error ve;
                auto vpn = BPBundleContainer::vpnPluginBundleContainerWithIdentifierCreateIfNeededCreatedError(vpnID, false,
                                                                                                              nullptr, &ve);
                if (!vpn) {
                    BP_LOG_ERROR("Failed to find VPN plugin bundle container with ID %@ : %@", vpnID, ve);
                    continue;
                }
                if (wantBundle) out.push_back(vpn);
                if (wantData || wantGroup) {
                    Error de;
                    auto data = vpn->bundle() ? vpn->bundle()->dataContainerWithError(&de) : nullptr;
                    if (!data) {
                        BP_LOG_ERROR("Failed to find VPN plugin data container with ID %@ : %@", vpnID, de);
                        continue;
                    }
                    if (wantData) out.push_back(data);
                    if (wantGroup) collect(vpnID);
                }
            }
        }
        if (wantData || wantGroup) {
            if (auto data = bundle->dataContainerWithError(nullptr)) {
                if (wantData) out.push_back(data);
                if (wantGroup && bundle->identifier()) collect(*bundle->identifier());
            }
            Error pe;
            auto plugins = bundle->addonIndexBundlesWithError(&pe);
            if (!plugins) {
                BP_LOG_ERROR("Failed to get AddonIndex bundles for app %@", identifier);
            } else {
                for (const auto &p : *plugins) {
                    if (auto data = p->dataContainerWithError(nullptr)) {
                        if (wantData) out.push_back(data);
                        if (wantGroup && p->identifier()) collect(*p->identifier());
                    } else {
                        const Value::Dictionary details{{BPLegacyErrorStringKey, Value("ContainerCreationFailed")}};
                        (void)BP_LOGGED_ERROR(21, nullptr, &details, "Failed to fetch plugin data container for plugin %@",
                                              p->identifier().value_or("(null)"));
                    }
                }
            }
            for (const auto &g : groups) {
                Error ge;
                if (auto group = BPGroupContainer::groupContainerWithIdentifierCreateIfNeededError(g, false, &ge))
                    out.push_back(group);
                else
                    BP_LOG_ERROR("Failed to get group container with ID %@ : %@", g, ge);
            }
        }
    }
    return out;
}

// Data containers.

std::shared_ptr<BPDataContainer> BPDataContainer::dataContainerForExecutableBundleCreateIfNeededTemporaryCreatedError(
    BPExecutableBundle &bundle, bool createIfNeeded, bool temporary, bool *created, Error *error) {
    const int64_t cls = bundle.dataContainerContentClass();
    if (cls == 0) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Can't get data container for bundle %@",
                                                  bundle.description()));
        return nullptr;
    }
    const std::string id = bundle.identifier().value_or("");
    if (temporary) {
        if (created) *created = true;
        return tempContainerWithIdentifierOfContentClassError<BPDataContainer>(id, static_cast<uint64_t>(cls), error);
    }
    return containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPDataContainer>(
        id, static_cast<uint64_t>(cls), createIfNeeded, created, error);
}

int32_t BPDataContainer::contentProtectionClass() {
    if (contentProtectionClass_ != 0) return contentProtectionClass_;
    auto v = BPContainerClient::shared()->infoValue(*container_, kBPContentProtectionClassInfoKey, nullptr);
    if (v && (v->isInt() || v->isUInt())) {
        contentProtectionClass_ = static_cast<int32_t>(v->intValue());
        return contentProtectionClass_;
    }
    return 3;
}

void BPDataContainer::setContentProtectionClass(int32_t protectionClass) {
    const Value v(int64_t{protectionClass});
    Error e;
    if (!BPContainerClient::shared()->setInfoValue(*container_, kBPContentProtectionClassInfoKey, &v, &e)) {
        BP_LOG_ERROR("Failed to save content protection class value on data container %@ : %@", description(), e);
        return;
    }
    contentProtectionClass_ = protectionClass;
}

std::shared_ptr<BPPluginDataContainer> BPPluginDataContainer::pluginDataContainerWithIdentifierCreateIfNeededCreatedError(
    const std::string &identifier, bool createIfNeeded, bool *created, Error *error) {
    return containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPPluginDataContainer>(identifier, 4,
                                                                                                 createIfNeeded, created, error);
}

std::optional<std::string> BPPluginDataContainer::parentBundleID() {
    if (parentBundleID_) return parentBundleID_;
    Error e;
    auto v = BPContainerClient::shared()->infoValue(*container_, kBPParentBundleIDInfoKey, &e);
    if (v && v->isString()) {
        parentBundleID_ = *v->asString();
        return parentBundleID_;
    }
    BP_LOG_ERROR("Failed to get parent bundle ID for plugin data container %@ : %@", description(), e);
    return std::nullopt;
}

void BPPluginDataContainer::setParentBundleID(const std::optional<std::string> &parent) {
    const Value v = parent ? Value(*parent) : Value();
    Error e;
    if (!BPContainerClient::shared()->setInfoValue(*container_, kBPParentBundleIDInfoKey, parent ? &v : nullptr, &e)) {
        BP_LOG_ERROR("Failed to save parent bundle ID on plugin data container %@ : %@", description(), e);
        parentBundleID_.reset();
        return;
    }
    parentBundleID_ = parent;
}

std::shared_ptr<BPGroupContainer> BPGroupContainer::groupContainerWithIdentifierCreateIfNeededError(
    const std::string &identifier, bool createIfNeeded, Error *error) {
    auto c = containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPGroupContainer>(identifier, 7, createIfNeeded,
                                                                                              nullptr, error);
    if (!c) return nullptr;
    if (!c->makeContainerLiveWithError(error)) return nullptr;
    return c;
}

}  // namespace software
