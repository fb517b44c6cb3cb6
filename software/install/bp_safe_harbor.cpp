#include "software/install/bp_safe_harbor.h"

#include <vector>

#include "software/install/bp_container.h"
#include "software/install/bp_container_client.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"

namespace software {

namespace {

std::string lastComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int32_t _GetDataProtectionClass(const Value *value) {
    if (!value || !value->isString()) return 0;
    const std::string &s = *value->asString();
    static const std::vector<std::pair<const char *, int32_t>> table{
        {"QFFileProtectionComplete", 1},
        {"QFFileProtectionCompleteUnlessOpen", 2},
        {"QFFileProtectionCompleteUntilFirstUserAuthentication", 3},
        {"QFFileProtectionNone", 4},
        {"QFFileProtectionWriteOnly", 2},
        {"QFFileProtectionCompleteUntilUserAuthentication", 3},
    };
    for (const auto &[name, cls] : table)
        if (s == name) return cls;
    BP_LOG_ERROR("Unknown value for DataProtectionClass entitlement: %@; defaulting to class %d", s, 0);
    return 0;
}

BPSafeHarborManager &BPSafeHarborManager::defaultManager() {
    static BPSafeHarborManager *manager = new BPSafeHarborManager();
    return *manager;
}

bool BPSafeHarborManager::fromBPH_createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromWithError(
    const std::string &identifier, int64_t type, const std::string &harbor, Error *error) {
    if (type != 2 && type != 4 && type != 6 && type != 7) {
        platform::setError(error, BP_LOGGED_ERROR(25, nullptr, nullptr, "Safe harbors are not supported for container type %ld",
                                                  static_cast<long>(type)));
        return false;
    }
    const std::string infoPath = harbor + "/Info/Info.plist";
    auto info = BP_dictionaryWithContentsOfURL(infoPath, nullptr);
    if (!info) {
        platform::setError(error, BP_LOGGED_ERROR(31, nullptr, nullptr, "Could not load safe harbor Info.plist at path %@", infoPath));
        return false;
    }
    bool created = false;
    Error e;
    auto container = BPDataContainer::containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPDataContainer>(
        identifier, static_cast<uint64_t>(type), true, &created, &e);
    if (!container) {
        platform::setError(error, BP_LOGGED_ERROR(21, &e, nullptr, "Failed to create container with identifier %@ of type %ld: %@",
                                                  identifier, static_cast<long>(type), e));
        return false;
    }
    if (!created) {
        platform::setError(error, BP_LOGGED_ERROR(32, nullptr, nullptr, "Safe harbor already exists with identifier %@ for type %ld",
                                                  identifier, static_cast<long>(type)));
        return false;
    }
    auto &fm = BPFileManager::defaultManager();
    const std::string harborContainer = harbor + "/Container";
    // Items moved so far, to go back into the harbor if the container goes.
    std::vector<std::pair<std::string, std::string>> moved;
    auto fail = [&](Error made) {
        platform::setError(error, made);
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            Error back;
            if (!fm.moveItemIfExistsAtURLToURLError(it->second, it->first, &back))
                BP_LOG_ERROR("Failed to move %@ back to safe harbor at %@ : %@", it->second, it->first, back);
        }
        const long cls = static_cast<long>(type);
        BPContainerClient::shared()->destroy(*container->container(), [identifier, cls](const std::optional<Error> &de) {
            if (de)
                BPLog(kBPLogError, "fromBPH_createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromWithError",
                      "Failed to destroy safe harbor container from failed register operation for identifier %@ container type %ld : %@",
                      identifier, cls, *de);
        });
        return false;
    };
    const auto url = container->containerURL();
    if (!url)
        return fail(BP_LOGGED_ERROR(21, nullptr, nullptr, "Failed to get URL for new safe harbor container with identifier %@ type %ld: %@",
                                    identifier, static_cast<long>(type), "(null)"));
    const Value infoValue(*info);
    if (!BPContainerClient::shared()->setInfoValue(*container->container(), kBPSafeHarborInfoKey, &infoValue, &e))
        return fail(BP_LOGGED_ERROR(21, &e, nullptr,
                                    "Failed to set safe harbor attribute on new safe harbor container with identifier %@ type %ld: %@",
                                    identifier, static_cast<long>(type), e));
    auto items = fm.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(harborContainer, true, &e);
    if (!items)
        return fail(BP_LOGGED_ERROR(21, &e, nullptr, "Failed to get URLs for items in safe harbor's container directory at %@ : %@",
                                    harborContainer, e));
    for (const auto &item : *items) {
        const std::string destination = *url + "/" + lastComponent(item.path);
        Error removal;
        if (!fm.removeItemAtURLError(destination, &removal))
            BP_LOG_ERROR("Failed to remove destination of safe harbor install %@ : %@", destination, removal);
        if (!fm.moveItemIfExistsAtURLToURLError(item.path, destination, &e))
            return fail(BP_LOGGED_ERROR(21, &e, nullptr, "Failed to move %@ to %@ : %@", item.path, destination, e));
        moved.emplace_back(item.path, destination);
    }
    if (!BPContainerClient::shared()->recreateDefaultStructure(*container->container(), &e))
        return fail(BP_LOGGED_ERROR(21, &e, nullptr,
                                    "Failed to recreate default container structure for container with identifier %@ type %ld: %@",
                                    identifier, static_cast<long>(type), e));
    if (!container->makeContainerLiveWithError(&e))
        return fail(BP_LOGGED_ERROR(21, &e, nullptr, "Failed to make safe harbor active for container with identifier %@ type %ld: %@",
                                    identifier, static_cast<long>(type), e));
    Error removal;
    if (!fm.removeItemAtURLError(harbor, &removal)) BP_LOG_ERROR("Failed to remove safe harbor directory at %@", harbor);
    return true;
}

BPContainerProtectionManager &BPContainerProtectionManager::defaultManager() {
    static BPContainerProtectionManager *manager = new BPContainerProtectionManager();
    return *manager;
}

void BPContainerProtectionManager::setDataProtectionOnDataContainerForNewBundleRetryIfLocked(const BPDataContainer &container,
                                                                                             BPExecutableBundle &bundle,
                                                                                             bool retryIfLocked) {
    auto info =
        bundle.codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
            false, false, false, false, nullptr);
    const Value *value = nullptr;
    if (info && info->entitlements()) {
        for (const char *key : {"com.ovrin.developer.default-data-protection", "data-protection-class", "DataProtectionClass"}) {
            auto it = info->entitlements()->find(key);
            if (it != info->entitlements()->end() && it->second.isString()) {
                value = &it->second;
                break;
            }
        }
    }
    const int32_t cls = _GetDataProtectionClass(value);
    const uint8_t type = bundle.bundleType();
    const bool thirdParty = type == BPBundleTypeUserApp || type == BPBundleTypeVPNPlugin || type == BPBundleTypeAppExtension;
    if (!container.container()) return;
    const std::string description = container.container()->description();
    BPContainerClient::shared()->setDataProtection(*container.container(), cls, thirdParty, retryIfLocked,
                                                  [description, cls](uint64_t code) {
                                                      if (code != 1)
                                                          BPLog(kBPLogError, "setDataProtectionOnDataContainerForNewBundleRetryIfLocked",
                                                                "Failed to set data protection on container %@ to %d: %llu",
                                                                description, cls, static_cast<unsigned long long>(code));
                                                  });
}

}  // namespace software
