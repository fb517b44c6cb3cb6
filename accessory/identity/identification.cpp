#include "accessory/identity/identification.h"

#include <chrono>

#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/authorization.h"
#include "accessory/identity/device_notifications.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/system_status.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_power.h"
#include "accessory/session/result_codes.h"
#include "platform/log/log.h"

namespace accessory {
namespace {

using platform::dispatch::Queue;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryAccIdentification, "#green", fmt, args...); }

int transmit(const std::shared_ptr<Acp2Connection> &connection, Acp2Message &message) {
    auto session = connection ? connection->ControlSession() : nullptr;
    return session ? session->transmitAcp2Msg(&message) : -1;
}

// The port feeds the accessory while an external charger feeds the device.
bool providesPower(const Acp2Connection &connection) {
    auto port = connection.port();
    return port && !port->IsWireless() && PowerIsExternalChargerConnected();
}

void reject(const std::shared_ptr<Acp2Connection> &connection, Acp2IdentificationInfo &info) {
    if (auto message = info.rejectMsg()) {
        platform::log::syslog(platform::log::kPriorityNotice, "%s", info.rejectString());
        const int status = transmit(connection, *message);
        if (status != 0) {
            note("IdentificationRejected processing error : %d", status);
            connection->ClearIdentificationInfo();
            return;
        }
    }
    connection->setIdentificationState(kAcp2IdentStateRejected);
    connection->ClearIdentificationInfo();
}

// What follows a good declaration, for a connection that is still there.
void continueIdentification(const std::weak_ptr<Acp2Connection> &weak) {
    auto connection = weak.lock();
    if (!connection || connection->ShuttingDown() || connection->Failed()) return;
    auto info = connection->IdentificationInfo();
    if (!info) return;
    if (connection->ControlSessionVersion() == 2) {
        info->sendIdentificationSucceeded(connection);
        if (auto auth = connection->AuthStatus()) auth->startAuthentication(info->supportsCertCache());
        return;
    }
    info->releaseRejectMessage();
    info->processIdentificationInfoComplete(connection);
    Acp2SystemStatus::sharedInstance().clearRegisteredComponentsForConnectionID(connection->ConnectionID());
}

}  // namespace

int sendStartIdentification(const std::shared_ptr<Acp2Connection> &connection) {
    auto message = Acp2Message::createMsgWithID(kAcp2MsgStartIdentification);
    if (!message) return kAcp2ENOMEM;
    const int status = transmit(connection, *message);
    if (status != 0) {
        note("StartIdentification processing error : %d", status);
        return status;
    }
    connection->setIdentificationState(kAcp2IdentStateStarted);
    return 0;
}

int Acp2MsgIdentificationInfo(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!message || !connection) return 0;
    const int32_t state = connection->identificationState();
    if (state != kAcp2IdentStateStarted && state != kAcp2IdentStateRejected) return 0;
    auto info = connection->IdentificationInfo();
    if (!info) return 0;

    int error = info->createRejectMessage();
    if (error == 0) {
        for (const Acp2ParamChild &child : message->getParamArray()) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            if (!p || !*p) continue;
            error = info->processParam(**p);
            if (error != 0) break;
        }
    }
    if (error != 0) {
        note("%s:%d: IdentificationInfo rejected. Error : %d", __func__, __LINE__, error);
        reject(connection, *info);
        return 0;
    }
    if (info->checkIdentificationInfo(connection) != 0) {
        reject(connection, *info);
        return 0;
    }
    connection->setIdentificationState(kAcp2IdentStateDeclared);

    std::weak_ptr<Acp2Connection> weak = connection;
    auto auth = connection->AuthStatus();
    auto serial = auth ? auth->certificateSerialString() : std::nullopt;
    if (!connection->shouldRequestUserAuthorization() || connection->ControlSessionVersion() == 2 || !serial) {
        continueIdentification(weak);
        return 0;
    }
    note("Checking accessory authorization during identification...");
    const auto asked = std::chrono::steady_clock::now();
    const std::optional<std::string> name =
        info->paramCount(0) > 0 ? std::optional<std::string>(info->accName()) : std::nullopt;
    ACCAuthorizationManager::sharedManager()->requestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
        *serial, name, providesPower(*connection), [weak, asked](bool authorized) {
            auto c = weak.lock();
            auto queue = c ? c->MainQueue() : nullptr;
            if (!queue) return;
            auto step = [weak, asked, authorized] {
                auto conn = weak.lock();
                if (!conn || conn->ShuttingDown() || conn->Failed()) return;
                if (!authorized) {
                    // The accessory may not be used: do not leave it waiting.
                    note("Accessory authorization refused during identification");
                    conn->connectionFailed();
                    return;
                }
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked)
                                    .count();
                note("Authorization response time: %dms", static_cast<int>(ms));
                if (ms >= kAcp2AuthorizationResetThresholdMs) resetACPConnection();
                continueIdentification(weak);
            };
            if (queue->isCurrent())
                step();
            else
                queue->async(step);
        });
    return 0;
}

int Acp2MsgIdentificationWithdrawn(Acp2Message *, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!connection) return 0;
    const int32_t state = connection->identificationState();
    if (state != kAcp2IdentStateStarted && state != kAcp2IdentStateRejected) return 0;
    connection->setIdentificationState(kAcp2IdentStateWithdrawn);
    connection->postAccessoryNotSupportedNotification();
    connection->connectionFailed();
    return 0;
}

int Acp2MsgIdentificationInfoUpdate(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!message || !connection || connection->identificationState() != kAcp2IdentStateIdentified) return 0;
    auto info = connection->IdentificationInfo();
    if (!info) return 0;
    std::optional<std::string> fields[7];
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        const uint16_t id = (*p)->getGrpParamID();
        if (id > 6) {
            note("Acp2MsgIdentificationInfoUpdate unhandled paramID:%04X", id);
            continue;
        }
        int err = 0;
        const std::string *text = (*p)->getParamDataAsQFString(&err);
        if (err == 0 && !text) err = kAcp2ENODATA;
        if (err != 0) {
            note("IdentificationInfoUpdate message processing error: %d", err);
            return err;
        }
        fields[id] = *text;
    }
    // A language the accessory never declared makes the whole update void.
    if (fields[6]) {
        const auto &languages = info->supportedLanguagesSet();
        if (!languages || !languages->count(*fields[6])) return 0;
    }
    if (fields[0]) info->setAccName(*fields[0]);
    if (fields[1]) info->setAccModel(*fields[1]);
    if (fields[2]) info->setAccManufacturer(*fields[2]);
    if (fields[3]) info->setAccSerialNumber(*fields[3]);
    if (fields[4]) info->setAccFirmwareVersion(*fields[4]);
    if (fields[5]) info->setAccHardwareVersion(*fields[5]);
    if (fields[6]) info->setCurrentLanguage(*fields[6]);
    Acp2EAManager::sharedManager().updateAccessory(connection);
    return 0;
}

// --- Completion (operations of the identification information) ---

int Acp2IdentificationInfo::sendIdentificationSucceeded(const std::shared_ptr<Acp2Connection> &connection) {
    auto message = Acp2Message::createMsgWithID(kAcp2MsgIdentificationAccepted);
    if (!message) return kAcp2ENOMEM;
    const int status = transmit(connection, *message);
    if (status != 0) {
        note("IdentificationAccepted processing error : %d", status);
        return status;
    }
    connection->setIdentificationState(kAcp2IdentStateIdentified);
    return 0;
}

void Acp2IdentificationInfo::processAuthAndIdentificationPassedForTransport(
    const std::shared_ptr<Acp2Connection> &connection) {
    auto p = connection ? connection->port() : nullptr;
    if (!p) return;
    bool hasNCM = false;
    uint32_t interfaceNumber = UINT32_MAX;  // -1: none
    if (transportComponents_)
        for (const auto &[id, c] : *transportComponents_)
            if (c->hasNCMInterface()) {
                hasNCM = true;
                interfaceNumber = c->NCMInterfaceNumber();
                break;
            }
    p->handleAuthenticationPassedWithHIDComponentsAndNativeBTHIDAndHasNCMWithInterfaceNumber(
        USBHostHIDComponents(), nativeBTHIDComponents(), hasNCM, interfaceNumber);
}

int Acp2IdentificationInfo::processIdentificationInfoComplete(const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return 0;
    const bool version2 = connection->ControlSessionVersion() == 2;
    if (!version2) processAuthAndIdentificationPassedForTransport(connection);
    connection->SetupSessionsAfterIdentification();
    connection->registerForSystemNotifications();
    if (!version2) sendIdentificationSucceeded(connection);
    connection->startFeaturesAfterIdentification();

    int result = 0;
    result |= sendDeviceStateNotification(connection, 0, Acp2SystemStatus::GetDeviceName());
    result |= sendDeviceLanguageNotification(connection);
    result |= sendDeviceTimeUpdate(connection);
    result |= sendDeviceUUIDNotification(connection);
    result |= connection->RequestAccessoryWiFiConfigInfoIfSupported();

    if (powerDuringSleepType_ != 2) {
        if (auto p = connection->port()) PowerSetPowerDuringSleep(p->IoService(), true);
    }
    return result;
}

}  // namespace accessory
