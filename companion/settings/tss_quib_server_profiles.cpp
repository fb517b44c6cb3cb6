// The configuration profiles: listing, a profile's data, installation and
// removal, all through the managed-configuration service on one queue.
// Profile data is never logged.

#include "companion/settings/tss_keyed_archiver_util.h"
#include "companion/settings/tss_profiles_messages.h"
#include "companion/settings/tss_server.h"
#include "platform/archive/error_object.h"
#include "platform/managedconfig/profiles.h"

namespace companion {

namespace {

namespace mc = platform::managedconfig;

void logReceived(const TSSProtobuf &protobuf) {
    const auto &context = protobuf->context();
    TSSServer::logHandle().notice("rlyProtobuf: (%p); outgoingResponseIdentifier: (%s)",
                                  static_cast<const void *>(protobuf.get()),
                                  context ? context->outgoingResponseIdentifier() : std::string());
}

}  // namespace

void TSSQuibServer::handleProfilesInfoReqMsg(const TSSProtobuf &protobuf) {
    logReceived(protobuf);
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSProfilesInfoReqMsg>(
        protobuf, profilesInfoQueue_,
        [self](const std::shared_ptr<TSSProfilesInfoReqMsg> &, const std::string &responseIdentifier) {
            TSSProfilesInfoRespMsg response;
            std::optional<mc::MCProfileInfo> mdm;
            auto profiles = mc::MCProfileConnection::sharedConnection().installedConfigurationProfileInfoWithOutMDMProfileInfo(&mdm);
            if (mdm) {
                response.setMdmProfile(TSSProfilesInfoRespMsgProfileInfo::initWithMCProfileInfo(*mdm));
                log().notice("- MDM profile: %s", response.mdmProfile()->description());
            }
            for (const auto &info : profiles) {
                auto entry = TSSProfilesInfoRespMsgProfileInfo::initWithMCProfileInfo(info);
                log().notice("- Config profile: %s", entry->description());
                response.addConfigProfile(std::move(entry));
            }
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

void TSSQuibServer::handleProfileDataReqMsg(const TSSProtobuf &protobuf) {
    logReceived(protobuf);
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSProfileDataReqMsg>(
        protobuf, profilesInfoQueue_,
        [self](const std::shared_ptr<TSSProfileDataReqMsg> &request, const std::string &responseIdentifier) {
            TSSProfileDataRespMsg response;
            response.setProfileData(
                mc::MCProfileConnection::sharedConnection().installedProfileDataWithIdentifier(request->identifier()));
            log().notice("Replying: {profileData: (%lu bytes)}",
                         static_cast<unsigned long>(response.profileData() ? response.profileData()->size() : 0));
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

void TSSQuibServer::handleInstallProfileReqMsg(const TSSProtobuf &protobuf) {
    logReceived(protobuf);
    // What is installed on the wrist comes only from its own phone.
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping a profile installation from (%s): not the active paired phone",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSInstallProfileReqMsg>(
        protobuf, profilesInfoQueue_,
        [self](const std::shared_ptr<TSSInstallProfileReqMsg> &request, const std::string &responseIdentifier) {
            TSSInstallProfileRespMsg response;
            platform::Error error;
            if (!mc::MCProfileConnection::sharedConnection().installProfileDataOutError(request->profileData(), &error))
                response.setError(TSSKeyedArchiverUtil::archiveObject(std::make_shared<platform::archive::QFError>(error)));
            log().notice("Replying: %s", response.description());
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

void TSSQuibServer::handleRemoveProfileReqMsg(const TSSProtobuf &protobuf) {
    logReceived(protobuf);
    // As for installing: what is removed goes only at its own phone's word.
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping a profile removal from (%s): not the active paired phone",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSRemoveProfileReqMsg>(
        protobuf, profilesInfoQueue_,
        [self](const std::shared_ptr<TSSRemoveProfileReqMsg> &request, const std::string &responseIdentifier) {
            TSSRemoveProfileRespMsg response;
            mc::MCProfileConnection::sharedConnection().removeProfileWithIdentifier(request->identifier());
            log().notice("Replying: %s", response.description());
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

}  // namespace companion
