// The daemon core's content for apps: application context both ways, files
// and user info as relay resources with their results in the app's
// container, and the launch request for an app with content waiting.
// Main queue; file moves and writes run synchronously on it.

#include <filesystem>

#include "companion/appchannel/acd_container_folder.h"
#include "companion/appchannel/acd_daemon.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/error.h"

namespace companion {

using platform::Error;
using platform::Value;
namespace ac = platform::appconnect;
namespace relay = platform::relay;
namespace activity = platform::activity;

namespace {

const platform::log::Handle &clog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "content");
    return *h;
}
const char *yn(bool b) { return b ? "YES" : "NO"; }
std::string orNull(const std::optional<std::string> &s) { return s.value_or("(null)"); }

constexpr double kLaunchWindowSeconds = 600;

// Moves the relay's file into place; across file systems it is copied.
bool moveItem(const std::string &from, const std::string &to, Error *error) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return true;
    std::error_code copyError;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, copyError);
    if (!copyError) {
        std::filesystem::remove(from, copyError);
        return true;
    }
    platform::setError(error, Error::make(platform::kPOSIXErrorDomain, ec.value(), "cannot move " + from + ": " + ec.message()));
    return false;
}

}  // namespace

std::optional<std::string> AppChannelDaemon::dataContainerForBundleID(const std::optional<std::string> &bundleID) {
    if (!bundleID) return std::nullopt;
    return monitor_->dataContainerURLForBundleID(*bundleID);
}

// --- Launch requests ---

std::shared_ptr<activity::ApplicationLaunchActivity> AppChannelDaemon::launchActivityForZidizAppBundleIDForComplication(
    const std::string &app, bool forComplication) const {
    const auto now = Value::Date::now();
    auto a = activity::ApplicationLaunchActivity::
        applicationLaunchActivityWithNamePriorityForApplicationWithReasonDurationStartingAfterStartingBefore(
            "com.ovrin.appchannel." + app, activity::kPriorityUtility, app,
            activity::kLaunchReasonPendingAppConnectivityData, activity::kDurationShort, now,
            Value::Date{now.secondsSinceReference + kLaunchWindowSeconds});
    a->setRequiresDeviceInactivity(!forComplication);
    a->setCancelAfterDeadline(false);
    a->setRelatedApplications({app});
    a->setFileProtection(activity::kFileProtectionCompleteUntilFirstUserAuthentication);
    return a;
}

void AppChannelDaemon::notifyPairenOfPendingContentForCompanionAppIDForComplication(const std::string &communicationID,
                                                                                    bool forComplication) {
    clog().debug("%s", communicationID);
    std::optional<std::string> app;
    monitor_->zidizAppBundleIDForCompanionAppBundleIDWithCompletionHandler(
        communicationID, [&](const std::optional<std::string> &found) { app = found; });
    if (!app) {
        clog().error("failed to retrieve ZidizApp bundleID for %s due to %s", communicationID, "(null)");
        return;
    }
    const std::string extension = bundleIDForCommunicationID(communicationID).value_or(*app);
    auto scheduler = pairenScheduler_;
    auto activityObject = launchActivityForZidizAppBundleIDForComplication(*app, forComplication);
    monitor_->extensionSupportsBackgroundLaunchWithCompletionHandler(
        extension, [scheduler, activityObject, app](bool supported) {
            if (!supported) {
                clog().debug("%s doesn't support background launching", *app);
                return;
            }
            clog().info("creating launch activity for %s", *app);
            if (!scheduler) return;
            // The scheduler is another process: the main queue does not wait for it.
            platform::dispatch::Queue::global()->async([scheduler, activityObject] {
                Error error;
                if (!scheduler->submitActivity(*activityObject, &error))
                    clog().error("cannot submit launch activity %s: %@", activityObject->name(), error);
            });
        });
}

// --- Application context ---

void AppChannelDaemon::updateApplicationContextClientIDClientPairingIDErrorHandler(
    const ACDProtoApplicationContext &message, const std::string &clientID,
    const std::optional<std::string> &clientPairingID, ACDErrorHandler handler) {
    if (auto e = errorIfPreconditionsNotSatisfiedWithClientPairingID(clientPairingID)) return handler(e);
    clog().debug("clientID: %s, clientPairingID: %s", clientID, orNull(clientPairingID));
    // Only the newest context of an app pair waits in the relay.
    const Value::Dictionary options{{relay::RLYSendMessageOptionQueueOneIdentifierKey, Value(clientID)},
                                    {relay::RLYSendMessageOptionSubServiceKey, Value(clientID)},
                                    {relay::RLYSendMessageOptionTimeoutKey, Value(relay::RLYMaxMessageTimeout)},
                                    {relay::RLYSendMessageOptionNonWakingKey, Value(true)},
                                    {relay::RLYSendMessageOptionBypassPairenKey, Value(true)}};
    std::string sendID;
    Error error;
    if (!sendProtobuf(rlyService_, message, ACDPayloadSendTypeApplicationContext, relay::RLYMessagePriorityHigh,
                      options, &sendID, &error)) {
        clog().error("error: %@", error);
        return handler(ACErrorForRLYError(error));
    }
    clog().debug("sent identifier: %s", sendID);
    handler(std::nullopt);
}

void AppChannelDaemon::handleIncomingApplicationContext(const platform::Bytes &data, const std::string &communicationID,
                                                        const std::optional<std::string> &pairingID) {
    ACDProtoApplicationContext m;
    // An undecodable context would replace the stored one with nothing.
    if (!m.readFromData(data)) {
        clog().error("dropping undecodable application context from %s", communicationID);
        return;
    }
    persistAppContextBundleIDPairingID(m.clientData().value_or(platform::Bytes{}),
                                       bundleIDForCommunicationID(communicationID), pairingID);
    auto client = clientForCommunicationID(communicationID);
    if (client) client->handleApplicationContextWithPairingID(pairingID);
    if (!client || !client->connection())
        notifyPairenOfPendingContentForCompanionAppIDForComplication(communicationID, false);
}

bool AppChannelDaemon::persistAppContextBundleIDPairingID(const platform::Bytes &context,
                                                          const std::optional<std::string> &bundleID,
                                                          const std::optional<std::string> &pairingID) {
    clog().debug("appContextDataSize: %ld, bundleID: %s, pairingID: %s", static_cast<long>(context.size()),
                 orNull(bundleID), orNull(pairingID));
    const auto container = dataContainerForBundleID(bundleID);
    const auto folder = ac::ACInboxAppContextFolderURLInContainer(container, pairingID);
    if (!folder) {
        clog().error("missing info (data container: %s, pairingID: %s)", orNull(bundleID), orNull(pairingID));
        return false;
    }
    auto opened = ACDContainerFolder::open(*container, *folder, true);
    if (!opened) {
        clog().fault("error creating application context folder %s", *folder);
        return false;
    }
    const std::string file = *folder + ac::ACApplicationContextFileName;
    Error error;
    if (!ac::ACWriteDataToURLAtomically(opened->descriptorPath(ac::ACApplicationContextFileName), context, &error)) {
        clog().fault("error writing application context data to file %s: %@", file, error);
        return false;
    }
    return true;
}

// --- Sending files and user info ---

void AppChannelDaemon::transferFileWithMetadataIdentifierForClientErrorHandler(const std::string &path,
                                                                               const Value &metadata,
                                                                               const std::string &identifier,
                                                                               ACDClient &client,
                                                                               ACDErrorHandler handler) {
    const std::string clientID = client.communicationID();
    const auto pairingID = client.clientCurrentPairingID();
    if (auto e = errorIfPreconditionsNotSatisfiedWithClientPairingID(pairingID)) return handler(e);
    clog().debug("fileURL: %s, hasMetadata: %s, identifier: %s, clientID: %s, clientPairingID: %s", path,
                 yn(metadata.get("u") != nullptr), identifier, clientID, orNull(pairingID));
    auto options = transferSendOptions(clientID, identifier);
    if (!options) return handler(ac::acErrorWithCode(ac::ACErrorGeneric));
    const int64_t priority =
        client.hasIncreasedPriorityTraffic() ? relay::RLYMessagePriorityHigh : relay::RLYMessagePriorityDefault;
    std::string sendID;
    Error error;
    if (!sendResource(path, metadata, priority, *options, &sendID, &error)) {
        clog().error("failed due to %@", error);
        return handler(ACErrorForRLYError(error));
    }
    clog().debug("%s", sendID);
    sendIdentifierToHandler_.own(sendID, clientID);
    handler(std::nullopt);
}

void AppChannelDaemon::transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
    const std::string &path, const Value &metadata, const std::string &identifier, const std::string &clientID,
    const std::optional<std::string> &clientPairingID, ACDErrorHandler handler) {
    if (auto e = errorIfPreconditionsNotSatisfiedWithClientPairingID(clientPairingID)) return handler(e);
    clog().debug("identifier: %s, clientID: %s, pairingID: %s", identifier, clientID, orNull(clientPairingID));
    auto options = transferSendOptions(clientID, identifier);
    if (!options) return handler(ac::acErrorWithCode(ac::ACErrorGeneric));
    (*options)[relay::RLYSendMessageOptionNonWakingKey] = Value(true);
    std::string sendID;
    Error error;
    if (!sendResource(path, metadata, relay::RLYMessagePriorityHigh, *options, &sendID, &error)) {
        clog().error("error: %@", error);
        return handler(ACErrorForRLYError(error));
    }
    clog().debug("%s", sendID);
    sendIdentifierToHandler_.own(sendID, clientID);
    handler(std::nullopt);
}

std::optional<Value::Dictionary> AppChannelDaemon::transferSendOptions(const std::string &clientID,
                                                                       const std::string &identifier) {
    std::optional<std::set<std::string>> pairen;
    pairenIdentifiersForCompanionAppIDWithCompletionHandler(clientID,
                                                            [&](const std::optional<std::set<std::string>> &s) { pairen = s; });
    if (!pairen) {
        clog().error("error getting pairen identifiers");
        return std::nullopt;
    }
    // The identifier names the transfer's folder on both sides.
    auto uuid = dataFromUUIDString(identifier);
    if (!uuid) {
        clog().error("transfer identifier %s is not a UUID", identifier);
        return std::nullopt;
    }
    Value::Array ids;
    for (auto &s : *pairen) ids.emplace_back(s);
    return Value::Dictionary{{relay::RLYSendMessageOptionSubServiceKey, Value(clientID)},
                             {relay::RLYSendMessageOptionUUIDKey, Value(*uuid)},
                             {relay::RLYSendMessageOptionTimeoutKey, Value(relay::RLYMaxMessageTimeout)},
                             {relay::RLYSendMessageOptionPairenIdentifiersOverrideKey, Value(ids)}};
}

// --- Delivery results ---

bool AppChannelDaemon::fileTransferExistsForPairingIDIdentifierBundleID(const std::optional<std::string> &pairingID,
                                                                       const std::string &identifier,
                                                                       const std::optional<std::string> &bundleID) {
    const auto container = dataContainerForBundleID(bundleID);
    const auto folder = ac::ACFileTransfersURLInContainer(container, pairingID);
    if (!folder) {
        clog().error("missing info (data container: %s, pairingID: %s)", orNull(container), orNull(pairingID));
        return false;
    }
    if (!ac::ACIsPlainFileName(identifier)) return false;
    auto item = ACDContainerFolder::open(*container, *folder + identifier + "/", false);
    return item && item->containsItem(ac::ACFileTransferDataFileName);
}

bool AppChannelDaemon::userInfoExistsForPairingIDIdentifierBundleID(const std::optional<std::string> &pairingID,
                                                                   const std::string &identifier,
                                                                   const std::optional<std::string> &bundleID) {
    const auto container = dataContainerForBundleID(bundleID);
    const auto folder = ac::ACUserInfoTransfersInContainer(container, pairingID);
    if (!folder) {
        clog().error("missing info (data container: %s, pairingID: %s)", orNull(container), orNull(pairingID));
        return false;
    }
    if (!ac::ACIsPlainFileName(identifier)) return false;
    auto item = ACDContainerFolder::open(*container, *folder + identifier + "/", false);
    return item && item->containsItem(ac::ACUserInfoTransferObjectFileName);
}

namespace {

struct ResultKind {
    const char *words;  // "file transfer" / "user info transfer"
    const char *errorKey;
    const char *fileName;
};

}  // namespace

static bool persistResult(const std::optional<Error> &error, const std::optional<std::string> &container,
                          const std::optional<std::string> &folder, const std::optional<std::string> &pairingID,
                          const std::optional<std::string> &bundleID, const std::string &identifier,
                          const std::shared_ptr<ac::ACContentIndex> &index, const ResultKind &kind) {
    if (!folder) {
        clog().error("missing info (data container: %s, pairingID: %s)", orNull(container), orNull(pairingID));
        return false;
    }
    const std::string item = *folder + identifier + "/";
    Error failure;
    std::optional<ACDContainerFolder> opened;
    if (ac::ACIsPlainFileName(identifier)) opened = ACDContainerFolder::open(*container, item, true, &failure);
    if (!opened) {
        clog().error("error creating outgoing %s path %s due to %@", kind.words, item, failure);
        return false;
    }
    // The app finds a result through its index only.
    if (index && !index->addContentIdentifier(identifier)) {
        clog().error("error adding %s result %s to its index", kind.words, identifier);
        return false;
    }
    auto data = ac::ACArchiveTransferResult(error, kind.errorKey, &failure);
    if (!data) {
        // No result file: the index must not announce one.
        clog().error("error serializing %s result %s: %@", kind.words, identifier, failure);
        if (index) index->removeContentIdentifier(identifier);
        return false;
    }
    const std::string file = item + kind.fileName;
    if (!ac::ACWriteDataToURLAtomically(opened->descriptorPath(kind.fileName), *data, &failure)) {
        if (index) index->removeContentIdentifier(identifier);
        clog().error("error writing %s result to disk %s due to %@", kind.words, file, failure);
        return false;
    }
    clog().info("id %s: bundle id: %s result: %s", identifier, orNull(bundleID),
                error ? error->description() : std::string("SUCCESS"));
    return true;
}

bool AppChannelDaemon::persistFileTransferResultPairingIDBundleIDIdentifier(const std::optional<Error> &error,
                                                                           const std::optional<std::string> &pairingID,
                                                                           const std::optional<std::string> &bundleID,
                                                                           const std::string &identifier) {
    const auto container = dataContainerForBundleID(bundleID);
    auto index = bundleID ? indexManager_->fileResultsIndexForBundleIDPairingID(*bundleID, pairingID) : nullptr;
    return persistResult(error, container, ac::ACFileTransfersURLInContainer(container, pairingID), pairingID, bundleID,
                         identifier, index,
                         {"file transfer", ac::ACFileTransferResultErrorKey, ac::ACFileTransferResultsFileName});
}

bool AppChannelDaemon::persistUserInfoTransferResultPairingIDBundleIDIdentifier(
    const std::optional<Error> &error, const std::optional<std::string> &pairingID,
    const std::optional<std::string> &bundleID, const std::string &identifier) {
    const auto container = dataContainerForBundleID(bundleID);
    auto index = bundleID ? indexManager_->userInfoResultsIndexForBundleIDPairingID(*bundleID, pairingID) : nullptr;
    return persistResult(
        error, container, ac::ACUserInfoTransfersInContainer(container, pairingID), pairingID, bundleID, identifier,
        index, {"user info transfer", ac::ACUserInfoTransferResultErrorKey, ac::ACUserInfoTransferResultsFileName});
}

bool AppChannelDaemon::notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(
    const std::string &communicationID, const std::optional<std::string> &pairingID, const std::string &sendID,
    bool success, const std::optional<Error> &error) {
    const auto bundleID = bundleIDForCommunicationID(communicationID);
    if (!fileTransferExistsForPairingIDIdentifierBundleID(pairingID, sendID, bundleID)) return false;
    clog().debug("sendID: %s, communicationID: %s found valid file transfer", sendID, communicationID);
    persistFileTransferResultPairingIDBundleIDIdentifier(
        success ? std::nullopt : std::optional<Error>(error.value_or(ac::acErrorWithCode(ac::ACErrorGeneric))),
        pairingID, bundleID, sendID);
    if (auto client = clientForCommunicationID(communicationID)) client->handleFileResultWithPairingID(pairingID);
    return true;
}

bool AppChannelDaemon::notifyIfUserInfoTransferWithCommunicationIDPairingIDSendIDSuccessError(
    const std::string &communicationID, const std::optional<std::string> &pairingID, const std::string &sendID,
    bool success, const std::optional<Error> &error) {
    const auto bundleID = bundleIDForCommunicationID(communicationID);
    std::optional<std::string> transfer;
    if (success) {
        auto derived = ac::ACTransferIdentifierFromComplicationIdentifier(sendID);
        if (derived && userInfoExistsForPairingIDIdentifierBundleID(pairingID, *derived, bundleID)) {
            clog().debug("sendID: %s, communicationID: %s found valid complication user info", sendID, communicationID);
            cancelSendWithIdentifier(*derived);
            transfer = derived;
        }
    }
    if (!transfer) {
        if (!userInfoExistsForPairingIDIdentifierBundleID(pairingID, sendID, bundleID)) return false;
        transfer = sendID;
    }
    clog().debug("sendID: %s, communicationID: %s found valid user info", sendID, communicationID);
    persistUserInfoTransferResultPairingIDBundleIDIdentifier(
        success ? std::nullopt : std::optional<Error>(error.value_or(ac::acErrorWithCode(ac::ACErrorGeneric))),
        pairingID, bundleID, *transfer);
    if (auto client = clientForCommunicationID(communicationID)) client->handleUserInfoResultWithPairingID(pairingID);
    return true;
}

// --- Receiving files and user info ---

void AppChannelDaemon::handleIncomingFileURLCommunicationIDPairingIDSendIDMetadata(
    const std::string &path, const std::string &communicationID, const std::optional<std::string> &pairingID,
    const std::string &sendID, const Value &metadata) {
    const Value *u = metadata.get("u");
    clog().debug("fileURL: %s, communicationID: %s, pairingID: %s, sendID: %s, hasMetadata: %s", path, communicationID,
                 orNull(pairingID), sendID, yn(u != nullptr));
    const auto bundleID = communicationID.empty() ? std::nullopt : bundleIDForCommunicationID(communicationID);
    if (!pairingID || communicationID.empty() || !bundleID) {
        clog().error("missing required values. communicationID: %s, bundleID: %s, pairingID: %s", communicationID,
                     orNull(bundleID), orNull(pairingID));
        return;
    }
    std::optional<platform::Bytes> userInfoData;
    if (u && u->asData()) userInfoData = *u->asData();
    Error error;
    auto file = moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(path, bundleID, pairingID, sendID,
                                                                                      userInfoData, &error);
    if (!file) {
        if (!error.domain().empty())
            clog().error("failed to move file to client %s inbox. error: %@", *bundleID, error);
        return;
    }
    auto client = clientForCommunicationID(communicationID);
    if (client) client->handleIncomingFileWithPairingID(pairingID);
    if (!client || !client->connection())
        notifyPairenOfPendingContentForCompanionAppIDForComplication(communicationID, false);
}

std::shared_ptr<ac::ACSessionFile> AppChannelDaemon::moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
    const std::string &path, const std::optional<std::string> &bundleID, const std::optional<std::string> &pairingID,
    const std::string &fileIdentifier, const std::optional<platform::Bytes> &userInfoData, Error *error) {
    clog().debug("incomingFileURL: %s, bundleID: %s, fileIdentifier: %s, hasUserInfoData: %s", path, orNull(bundleID),
                 fileIdentifier, yn(userInfoData.has_value()));
    const auto container = dataContainerForBundleID(bundleID);
    const auto files = ac::ACTransferredFilesURLInContainer(container, pairingID);
    const auto records = ac::ACSessionFilesURLInContainer(container, pairingID);
    if (!files || !records) {
        clog().error("missing info (data container: %s, pairingID: %s)", orNull(container), orNull(pairingID));
        return nullptr;
    }
    // The phone names the folder and the file: a UUID and one plain name only.
    const std::string name = ac::ACLastPathComponent(path);
    if (!ac::ACIsUUIDString(fileIdentifier) || !ac::ACIsPlainFileName(name)) {
        clog().error("refusing file %s with identifier %s", name, fileIdentifier);
        platform::setError(error, ac::acErrorWithCode(ac::ACErrorGeneric));
        return nullptr;
    }
    const std::string fileFolder = *files + fileIdentifier + "/";
    const std::string destination = fileFolder + name;
    const std::string recordFolder = *records + fileIdentifier + "/";
    if (auto existing = ACDContainerFolder::open(*container, fileFolder, false);
        existing && existing->containsItem(name)) {
        clog().error("file already exists, duplicate delivery? %s", destination);
        return nullptr;
    }
    // The file folder is removed again through the folder that holds it.
    auto filesFolder = ACDContainerFolder::open(*container, *files, true, error);
    auto fileItem = filesFolder ? filesFolder->folder(fileIdentifier, true, error) : std::nullopt;
    if (!fileItem) {
        clog().fault("error creating file folder %s", fileFolder);
        return nullptr;
    }
    const auto deleteFileFolder = [&] { filesFolder->removeItem(fileIdentifier); };
    // A record folder made here goes again with the file's when the file
    // cannot be kept; one that was there already is left.
    const bool recordFolderExisted = ACDContainerFolder::open(*container, recordFolder, false).has_value();
    auto recordsFolder = ACDContainerFolder::open(*container, *records, true, error);
    auto recordItem = recordsFolder ? recordsFolder->folder(fileIdentifier, true, error) : std::nullopt;
    const auto deleteFolders = [&] {
        deleteFileFolder();
        if (!recordFolderExisted) recordsFolder->removeItem(fileIdentifier);
    };
    if (!recordItem) {
        clog().fault("error creating metadata folder %s", recordFolder);
        deleteFileFolder();
        return nullptr;
    }
    if (!moveItem(path, fileItem->descriptorPath(name), error)) {
        clog().fault("error moving file into Inbox %s", destination);
        deleteFolders();
        return nullptr;
    }
    const std::string relative = destination.substr(container->size());
    auto file = std::make_shared<ac::ACSessionFile>(fileIdentifier, relative);
    if (userInfoData && !file->updateUserInfoData(*userInfoData, error)) {
        clog().fault("error deserializing user info data %s", fileIdentifier);
        deleteFolders();
        return nullptr;
    }
    auto index = bundleID ? indexManager_->fileIndexForBundleIDPairingID(*bundleID, pairingID) : nullptr;
    // A file its index does not list never reaches the app.
    if (index && !index->addContentIdentifier(file->fileIdentifier())) {
        clog().fault("error adding file %s to the file index", fileIdentifier);
        platform::setError(error, ac::acErrorWithCode(ac::ACErrorGeneric));
        deleteFolders();
        return nullptr;
    }
    const std::string recordFile = recordFolder + ac::ACSessionFilePersistentFileName;
    auto data = ac::ACArchiveObject(file, error);
    if (!data || !ac::ACWriteDataToURLAtomically(recordItem->descriptorPath(ac::ACSessionFilePersistentFileName),
                                                 *data, error)) {
        clog().fault("error archiving session file to path %s %s due to %@", recordFile, fileIdentifier,
                     error ? *error : Error());
        recordItem->removeItem(ac::ACSessionFilePersistentFileName);
        deleteFolders();
        if (index) index->removeContentIdentifier(file->fileIdentifier());
        return nullptr;
    }
    return file;
}

void AppChannelDaemon::handleIncomingUserInfoURLCommunicationIDPairingIDSendID(const std::string &path,
                                                                               const std::string &communicationID,
                                                                               const std::optional<std::string> &pairingID,
                                                                               const std::string &sendID) {
    clog().debug("userInfoURL: %s, communicationID: %s, pairingID: %s, sendID: %s", path, communicationID,
                 orNull(pairingID), sendID);
    const auto bundleID = communicationID.empty() ? std::nullopt : bundleIDForCommunicationID(communicationID);
    if (communicationID.empty() || !bundleID) {
        clog().error("missing required values. communicationID: %s, bundleID: %s, pairingID: %s", communicationID,
                     orNull(bundleID), orNull(pairingID));
        return;
    }
    if (!moveUserInfoToClientInboxBundleIDPairingIDUserInfoIdentifier(path, bundleID, pairingID, sendID)) return;
    auto client = clientForCommunicationID(communicationID);
    if (client) client->handleIncomingUserInfoWithPairingID(pairingID);
    if (!client || !client->connection())
        notifyPairenOfPendingContentForCompanionAppIDForComplication(communicationID, false);
}

std::optional<std::string> AppChannelDaemon::moveUserInfoToClientInboxBundleIDPairingIDUserInfoIdentifier(
    const std::string &path, const std::optional<std::string> &bundleID, const std::optional<std::string> &pairingID,
    const std::string &userInfoIdentifier) {
    clog().debug("incomingUserInfoURL: %s, bundleID: %s, pairingID: %s, userInfoIdentifier: %s", path,
                 orNull(bundleID), orNull(pairingID), userInfoIdentifier);
    const auto container = dataContainerForBundleID(bundleID);
    const auto inbox = ac::ACTransferredUserInfoInboxURLInContainer(container, pairingID);
    if (!inbox) {
        clog().error("missing info (data container: %s, pairingID: %s)", orNull(container), orNull(pairingID));
        return std::nullopt;
    }
    if (!ac::ACIsUUIDString(userInfoIdentifier)) {
        clog().error("refusing user info with identifier %s", userInfoIdentifier);
        return std::nullopt;
    }
    const std::string folder = *inbox + userInfoIdentifier + "/";
    const std::string objectFile = folder + ac::ACUserInfoTransferObjectFileName;
    if (complicationUserInfoPathInDataContainerPairingID(container, pairingID) == objectFile) {
        clog().debug("user info is duplicate of complication user info");
        return std::nullopt;
    }
    const auto existing = ACDContainerFolder::open(*container, folder, false);
    if (existing && existing->containsItem(ac::ACUserInfoTransferObjectFileName)) {
        clog().error("file already exists, duplicate delivery? %s", objectFile);
        return objectFile;
    }
    Error error;
    auto inboxFolder = ACDContainerFolder::open(*container, *inbox, true, &error);
    auto item = inboxFolder ? inboxFolder->folder(userInfoIdentifier, true, &error) : std::nullopt;
    if (!item) {
        clog().error("error creating user info folder in the inbox %s", folder);
        return std::nullopt;
    }
    // A folder made here goes again when the user info cannot be kept.
    const auto deleteFolder = [&] {
        if (!existing) inboxFolder->removeItem(userInfoIdentifier);
    };
    auto transfer = ac::ACSessionUserInfoTransfer::initWithProtoBufFileURL(path, &error);
    if (!transfer) {
        clog().error("error creating user info transfer from file");
        deleteFolder();
        return std::nullopt;
    }
    auto index = bundleID ? indexManager_->userInfoIndexForBundleIDPairingID(*bundleID, pairingID) : nullptr;
    if (index && !index->addContentIdentifier(userInfoIdentifier)) {
        clog().error("error adding user info %s to the user info index", userInfoIdentifier);
        deleteFolder();
        return std::nullopt;
    }
    auto data = ac::ACArchiveObject(transfer, &error);
    if (!data ||
        !ac::ACWriteDataToURLAtomically(item->descriptorPath(ac::ACUserInfoTransferObjectFileName), *data, &error)) {
        clog().error("error archiving user info file to inbox: %@", error);
        if (index) index->removeContentIdentifier(userInfoIdentifier);
        deleteFolder();
        return std::nullopt;
    }
    return objectFile;
}

}  // namespace companion
