#pragma once
// BPBundleContainer: the container of an installed app, VPN plug-in or app
// extension. It finds the executable bundle in a live container, moves a
// freshly unpacked bundle into a staged one, keeps the bundle's metadata
// record and the store metadata beside it, and caches the bundle's highest
// linked SDK version in the container's info values.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/install/bp_bundle_metadata.h"
#include "software/install/bp_container.h"

namespace software {

class BPExecutableBundle;

inline constexpr const char *kBPMelistoMetadataFileName = "MelistoMetadata.plist";

class BPBundleContainer : public BPContainer {
  public:
    static std::shared_ptr<BPBundleContainer> appBundleContainerWithIdentifierCreateIfNeededCreatedError(
        const std::string &identifier, bool createIfNeeded, bool *created, Error *error) {
        return containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPBundleContainer>(identifier, 1,
                                                                                                 createIfNeeded, created, error);
    }
    static std::shared_ptr<BPBundleContainer> vpnPluginBundleContainerWithIdentifierCreateIfNeededCreatedError(
        const std::string &identifier, bool createIfNeeded, bool *created, Error *error) {
        return containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPBundleContainer>(identifier, 5,
                                                                                                 createIfNeeded, created, error);
    }
    static std::shared_ptr<BPBundleContainer> addonIndexPluginBundleContainerWithIdentifierCreateIfNeededCreatedError(
        const std::string &identifier, bool createIfNeeded, bool *created, Error *error) {
        return containerWithIdentifierOfContentClassCreateIfNeededCreatedError<BPBundleContainer>(identifier, 3,
                                                                                                 createIfNeeded, created, error);
    }
    static std::shared_ptr<BPBundleContainer> tempAppBundleContainerWithIdentifierError(const std::string &identifier,
                                                                                        Error *error) {
        return tempContainerWithIdentifierOfContentClassError<BPBundleContainer>(identifier, 1, error);
    }
    static std::shared_ptr<BPBundleContainer> tempVPNPluginBundleContainerWithIdentifierError(const std::string &identifier,
                                                                                             Error *error) {
        return tempContainerWithIdentifierOfContentClassError<BPBundleContainer>(identifier, 5, error);
    }
    static std::shared_ptr<BPBundleContainer> tempAddonIndexPluginBundleContainerWithIdentifierError(
        const std::string &identifier, Error *error) {
        return tempContainerWithIdentifierOfContentClassError<BPBundleContainer>(identifier, 3, error);
    }
    static std::optional<std::vector<std::shared_ptr<BPBundleContainer>>> allAppBundleContainersWithError(Error *error) {
        return containersWithClassError<BPBundleContainer>(1, error);
    }
    static std::optional<std::vector<std::shared_ptr<BPBundleContainer>>> allVPNPluginBundleContainersWithError(Error *error) {
        return containersWithClassError<BPBundleContainer>(5, error);
    }
    static bool updateMelistoMetadataForAppWithIdentifierPlistDataError(const std::string &identifier,
                                                                        const Bytes &plistData, Error *error);

    // Called by wrap(): a live app or VPN plug-in container finds its bundle.
    bool initWithContainer(std::shared_ptr<BPHSMContainer> container) override;
    std::shared_ptr<BPBundleMetadata> bundleMetadataWithError(Error *error);
    bool saveBundleMetadataWithError(Error *error);
    bool captureBundleByMovingWithError(const std::shared_ptr<BPExecutableBundle> &bundle, Error *error);
    bool makeContainerLiveReplacingContainerReasonWithError(const std::shared_ptr<BPContainer> &existing, int64_t reason,
                                                            Error *error) override;
    uint32_t bundleMaxLinkedSDKVersion();

    const std::shared_ptr<BPExecutableBundle> &bundle() const { return bundle_; }
    const std::shared_ptr<BPBundleMetadata> &bundleMetadata() const { return bundleMetadata_; }
    void setBundleMetadata(const std::shared_ptr<BPBundleMetadata> &m) { bundleMetadata_ = m ? m->copy() : nullptr; }

  private:
    std::shared_ptr<BPExecutableBundle> bundle_;
    std::shared_ptr<BPBundleMetadata> bundleMetadata_;
};

}  // namespace software
