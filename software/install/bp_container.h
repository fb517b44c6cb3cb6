#pragma once
// BPContainer: a container of the container manager as the installer sees
// it (live, staged or safe harbor), the two-step way of making a new one
// live, and the queries across all containers of one app. The data kinds
// are BPDataContainer, BPPluginDataContainer and BPGroupContainer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/install/bp_container_client.h"
#include "software/install/bp_error.h"
#include "software/install/bp_log.h"

namespace software {

class BPExecutableBundle;

enum BPContainerStatus : uint32_t {
    BPContainerStatusLive = 1,
    BPContainerStatusStaged = 2,
    BPContainerStatusSafeHarbor = 3,
};

enum BPContainerOption : uint64_t {
    BPContainerOptionBundle = 1,
    BPContainerOptionData = 2,
    BPContainerOptionRequireBundle = 4,
    BPContainerOptionGroup = 8,
};

inline constexpr const char *kBPSafeHarborInfoKey = "com.ovrin.HomeSiloManager.SafeHarborInfo";
inline constexpr const char *kBPContentProtectionClassInfoKey = "com.ovrin.BundlePlacement.ContentProtectionClass";
inline constexpr const char *kBPParentBundleIDInfoKey = "com.ovrin.BundlePlacement.ParentBundleID";
inline constexpr const char *kBPBundleMaxLinkedSDKVersionInfoKey = "com.ovrin.BundlePlacement.BundleMaxLinkedSDKVersion";
inline constexpr const char *kBPDemotionCompleteNotificationName = "BundlePlacementDemotionCompleteNotification";
inline constexpr const char *kBPDemotionCompleteErrorOccurredKey = "BundlePlacementDemotionCompleteErrorOccurred";

class BPContainer : public std::enable_shared_from_this<BPContainer> {
  public:
    BPContainer() = default;
    virtual ~BPContainer() = default;

    // False for a container that cannot be wrapped.
    virtual bool initWithContainer(std::shared_ptr<BPHSMContainer> container);
    template <class T>
    static std::shared_ptr<T> wrap(std::shared_ptr<BPHSMContainer> container) {
        auto c = std::make_shared<T>();
        if (!c->initWithContainer(std::move(container))) return nullptr;
        return c;
    }

    template <class T = BPContainer>
    static std::shared_ptr<T> containerWithIdentifierOfContentClassCreateIfNeededCreatedError(
        const std::string &identifier, uint64_t contentClass, bool createIfNeeded, bool *created, Error *error);
    template <class T = BPContainer>
    static std::shared_ptr<T> tempContainerWithIdentifierOfContentClassError(const std::string &identifier,
                                                                             uint64_t contentClass, Error *error);
    template <class T = BPContainer>
    static std::optional<std::vector<std::shared_ptr<T>>> containersWithClassError(uint64_t contentClass, Error *error);

    bool makeContainerLiveWithError(Error *error) { return makeContainerLiveReplacingContainerReasonWithError(nullptr, 3, error); }
    virtual bool makeContainerLiveReplacingContainerReasonWithError(const std::shared_ptr<BPContainer> &existing,
                                                                    int64_t reason, Error *error);
    bool purgeContentWithError(Error *error);
    uint64_t diskUsage();
    static std::optional<std::vector<std::shared_ptr<BPContainer>>> allContainersForIdentifierOptionsError(
        const std::string &identifier, uint64_t options, Error *error);
    bool captureStoreDataFromDirectoryDoCopyFailureIsFatalWithError(const std::string &directory, bool doCopy,
                                                                    bool failureIsFatal, Error *error);
    std::string description() const;

    const std::shared_ptr<BPHSMContainer> &container() const { return container_; }
    uint32_t status() const { return status_; }
    std::optional<std::string> containerURL() const { return container_ ? container_->url : std::nullopt; }
    uint64_t contentClass() const { return container_ ? container_->contentClass : 0; }

    static std::shared_ptr<BPContainer> _bundleContainerForIdentifierError(const std::string &identifier, Error *error);
    static std::optional<std::vector<std::string>> _groupContainerIdentifiersForBundleId(const std::string &identifier);

  protected:
    static bool knownContentClass(uint64_t contentClass) { return contentClass >= 1 && contentClass <= 8; }

    std::shared_ptr<BPHSMContainer> container_;
    uint32_t status_ = 0;
};

class BPDataContainer : public BPContainer {
  public:
    static std::shared_ptr<BPDataContainer> dataContainerForExecutableBundleCreateIfNeededTemporaryCreatedError(
        BPExecutableBundle &bundle, bool createIfNeeded, bool temporary, bool *created, Error *error);
    int32_t contentProtectionClass();
    void setContentProtectionClass(int32_t protectionClass);

  protected:
    int32_t contentProtectionClass_ = 0;
};

class BPPluginDataContainer : public BPDataContainer {
  public:
    static std::shared_ptr<BPPluginDataContainer> pluginDataContainerWithIdentifierCreateIfNeededCreatedError(
        const std::string &identifier, bool createIfNeeded, bool *created, Error *error);
    std::optional<std::string> parentBundleID();
    void setParentBundleID(const std::optional<std::string> &parent);

  private:
    std::optional<std::string> parentBundleID_;
};

class BPGroupContainer : public BPDataContainer {
  public:
    static std::shared_ptr<BPGroupContainer> groupContainerWithIdentifierCreateIfNeededError(const std::string &identifier,
                                                                                             bool createIfNeeded,
                                                                                             Error *error);
};

// The templates' shared steps.
std::shared_ptr<BPHSMContainer> _BPFreshTemporaryContainer(const std::string &identifier, uint64_t contentClass,
                                                           Error *error);
Error _BPContainerWrapError(const std::string &what);

template <class T>
std::shared_ptr<T> BPContainer::tempContainerWithIdentifierOfContentClassError(const std::string &identifier,
                                                                               uint64_t contentClass, Error *error) {
    auto raw = _BPFreshTemporaryContainer(identifier, contentClass, error);
    if (!raw) return nullptr;
    auto c = wrap<T>(raw);
    if (!c) platform::setError(error, _BPContainerWrapError(raw->description()));
    return c;
}

template <class T>
std::shared_ptr<T> BPContainer::containerWithIdentifierOfContentClassCreateIfNeededCreatedError(
    const std::string &identifier, uint64_t contentClass, bool createIfNeeded, bool *created, Error *error) {
    if (created) *created = false;
    if (!knownContentClass(contentClass)) {
        // Answered with an error, so no caller mistakes it for a missing container.
        platform::setError(error, _CreateAndLogError("containerWithIdentifierOfContentClassCreateIfNeededCreatedError",
                                                     __LINE__, BPInstallerErrorDomain, 4, nullptr, nullptr,
                                                     "Unknown HSMContainerContentClass: %lu",
                                                     static_cast<unsigned long>(contentClass)));
        return nullptr;
    }
    Error lookupError;
    auto raw = BPContainerClient::shared()->lookup(contentClass, identifier, &lookupError);
    if (raw) {
        auto c = wrap<T>(raw);
        if (!c) platform::setError(error, _BPContainerWrapError(raw->description()));
        return c;
    }
    if (lookupError.domain() == kBPContainerManagerErrorDomain && lookupError.code() == kBPContainerManagerNotFound &&
        createIfNeeded) {
        if (created) *created = true;
        return tempContainerWithIdentifierOfContentClassError<T>(identifier, contentClass, error);
    }
    platform::setError(error, lookupError);
    return nullptr;
}

template <class T>
std::optional<std::vector<std::shared_ptr<T>>> BPContainer::containersWithClassError(uint64_t contentClass, Error *error) {
    auto list = BPContainerClient::shared()->containersOfClass(contentClass, error);
    if (!list) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    for (const auto &raw : *list) {
        auto c = wrap<T>(raw);
        if (!c) {
            BPLogWrite(3, "containersWithClassError",
                       platform::format("Failed to construct BPContainer instance with container %s", raw->description()));
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace software

