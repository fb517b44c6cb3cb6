#include "software/install/bp_bundle_container.h"

#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"

namespace software {

namespace {

Value::Dictionary legacy(const char *name) { return {{BPLegacyErrorStringKey, Value(name)}}; }

}  // namespace

bool BPBundleContainer::initWithContainer(std::shared_ptr<BPHSMContainer> container) {
    if (!BPContainer::initWithContainer(std::move(container))) return false;
    const uint64_t cls = contentClass();
    if (status_ != BPContainerStatusLive || (cls != 1 && cls != 5)) return true;
    const auto url = containerURL();
    if (!url) {
        BP_LOG_ERROR("Failed to get URL for container");
        return false;
    }
    // wrap() made this object a shared one before asking, so the bundle can
    // be tied back to it.
    Error e;
    bundle_ = BPExecutableBundle::initWithBundleInContainerWithExtensionError<BPExecutableBundle>(
        std::static_pointer_cast<BPBundleContainer>(shared_from_this()), cls == 5 ? "vpnplugin" : "app", &e);
    if (!bundle_) BP_LOG_ERROR("Failed to find executable bundle in container %@ : %@", *url, e);
    return true;
}

std::shared_ptr<BPBundleMetadata> BPBundleContainer::bundleMetadataWithError(Error *error) {
    if (bundleMetadata_) return bundleMetadata_;
    const std::string path = containerURL().value_or("") + "/" + kBPBundleMetadataFileName;
    Error e;
    auto record = BPBundleMetadata::metadataFromURLError(path, &e);
    if (!record) {
        if (e.domain() != kBPGeneralErrorDomain || e.code() != kBPFileReadNoSuchFileError) {
            platform::setError(error, e);
            return nullptr;
        }
        record = std::make_shared<BPBundleMetadata>();
    }
    bundleMetadata_ = record->copy();
    return bundleMetadata_;
}

bool BPBundleContainer::saveBundleMetadataWithError(Error *error) {
    auto record = bundleMetadataWithError(error);
    if (!record) return false;
    return record->serializeToURLError(containerURL().value_or("") + "/" + kBPBundleMetadataFileName, error);
}

bool BPBundleContainer::captureBundleByMovingWithError(const std::shared_ptr<BPExecutableBundle> &bundle, Error *error) {
    const auto url = containerURL();
    const auto details = legacy("ApplicationMoveFailed");
    if (!url) {
        platform::setError(error, BP_LOGGED_ERROR(20, nullptr, &details, "Failed get container URL"));
        return false;
    }
    const std::string from = bundle->bundleURL();
    const std::string to = *url + "/" + bundle->bundleName();
    Error moveError;
    if (!BPFileManager::defaultManager().moveItemAtURLToURLError(from, to, &moveError)) {
        platform::setError(error, BP_LOGGED_ERROR(20, &moveError, &details,
                                                  "Failed to move application at %@ into container path %@", from, to));
        return false;
    }
    bundle_ = bundle;
    bundle_->setBundleParentDirectoryURL(*url);
    bundle_->setBundleContainer(std::static_pointer_cast<BPBundleContainer>(shared_from_this()));
    return true;
}

bool BPBundleContainer::makeContainerLiveReplacingContainerReasonWithError(const std::shared_ptr<BPContainer> &existing,
                                                                          int64_t reason, Error *error) {
    if (!BPContainer::makeContainerLiveReplacingContainerReasonWithError(existing, reason, error)) return false;
    const auto url = containerURL();
    if (!url) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Failed to get container URL from %@",
                                                  container_->description()));
        return false;
    }
    if (bundle_) bundle_->setBundleParentDirectoryURL(*url);
    return true;
}

uint32_t BPBundleContainer::bundleMaxLinkedSDKVersion() {
    auto client = BPContainerClient::shared();
    auto cached = client->infoValue(*container_, kBPBundleMaxLinkedSDKVersionInfoKey, nullptr);
    if (cached && (cached->isInt() || cached->isUInt())) return static_cast<uint32_t>(cached->uintValue());
    const uint32_t version = bundle_ ? bundle_->maxLinkedSDKVersion() : 0;
    if (version != 0) {
        const Value v(uint64_t{version});
        Error e;
        if (!client->setInfoValue(*container_, kBPBundleMaxLinkedSDKVersionInfoKey, &v, &e))
            BP_LOG_ERROR("Failed to set SDK version in cache on %@ : %@", description(), e);
    }
    return version;
}

bool BPBundleContainer::updateMelistoMetadataForAppWithIdentifierPlistDataError(const std::string &identifier,
                                                                               const Bytes &plistData, Error *error) {
    auto container = appBundleContainerWithIdentifierCreateIfNeededCreatedError(identifier, false, nullptr, error);
    if (!container) return false;
    const std::string path = container->containerURL().value_or("") + "/" + kBPMelistoMetadataFileName;
    Error writeError;
    if (!BPWriteDataToPathAtomically(path, plistData, &writeError)) {
        const auto details = legacy("MelistoMetadataCaptureFailed");
        platform::setError(error, BP_LOGGED_ERROR(124, &writeError, &details, "Failed to write MelistoMetadata to %@ : %@",
                                                  path, writeError));
        return false;
    }
    return true;
}

}  // namespace software
