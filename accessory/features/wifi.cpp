#include "accessory/features/wifi.h"

#include <cstdio>
#include <utility>

#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/kdebug/kdebug.h"
#include "platform/shell/app_states.h"

namespace accessory {
namespace {

using platform::Value;
using platform::alert::Response;
namespace wifi = platform::wifi;

constexpr int kStatusNoFeature = 19;
constexpr int kStatusBadParameter = 93;

constexpr uint32_t kTraceRequestReceived = 0x2B948CA0;
constexpr uint32_t kTraceInformationSent = 0x2B948CA4;
constexpr uint32_t kTraceConfigRequested = 0x2B948CA8;
constexpr uint32_t kTraceConfigReceived = 0x2B948CAC;
constexpr uint32_t kTraceConfigHandled = 0x2B948CB0;

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryWiFiInfo, "#blue", fmt, args...); }

// "%@" of a key filled with the word.
std::string keyWith(const char *format, const std::string &w) { return Acp2FormatLocalized(format, {w, w}); }

}  // namespace

std::shared_ptr<Acp2MsgWifi> Acp2MsgWifi::initWithConnection(const std::shared_ptr<Acp2Connection> &connection) {
    return std::make_shared<Acp2MsgWifi>(Private{}, connection);
}

Acp2MsgWifi::Acp2MsgWifi(Private, std::shared_ptr<Acp2Connection> connection)
    : _connection(std::move(connection)), _wapi(platform::devicefacts::boolAnswer("wapi").value_or(false)) {}

Acp2MsgWifi::~Acp2MsgWifi() { shuttingDown(); }

void Acp2MsgWifi::shuttingDown() {
    Slot slots[5];
    {
        std::lock_guard lock(mutex_);
        slots[0] = std::move(_wifiRequestPleaseUnlockNotification);
        slots[1] = std::move(_wifiRequestPleaseConnectToWiFiNotification);
        slots[2] = std::move(_requestWiFiConnectionInfoNotification);
        slots[3] = std::move(_unableToConnectToWiFiNotification);
        slots[4] = std::move(_addAccessoryWiFiNetworkNotification);
        _wifiRequestPleaseUnlockNotification = _wifiRequestPleaseConnectToWiFiNotification = nullptr;
        _requestWiFiConnectionInfoNotification = _unableToConnectToWiFiNotification = nullptr;
        _addAccessoryWiFiNetworkNotification = nullptr;
        _networkToAdd.reset();
        _passphraseToAdd.reset();
        _connection.reset();
    }
    // Their answers find no slot holding them and do nothing.
    for (Slot &s : slots) Acp2PostAlert::Acp2TearDownAccessoryNotification(&s);
}

std::shared_ptr<Acp2Connection> Acp2MsgWifi::connection() const {
    std::lock_guard lock(mutex_);
    return _connection;
}

std::string Acp2MsgWifi::description() const {
    auto c = connection();
    char text[48];
    std::snprintf(text, sizeof text, "Acp2MsgWifi (%hhx):\n", static_cast<unsigned char>(c ? c->ConnectionID() : 0));
    return text;
}

int Acp2MsgWifi::Acp2RequestAccessoryWiFiConfigInfoIfSupported() {
    auto c = connection();
    auto info = c ? c->IdentificationInfo() : nullptr;
    if (!info || !info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2WiFiMsgList, nullptr)) return 0;
    auto session = c->ControlSession();
    if (!session) return kStatusNoFeature;
    Acp2Message m(kAcp2MsgRequestAccessoryWiFiConfigInformation);
    const int status = session->transmitAcp2Msg(&m);
    platform::kdebug::kdebug_trace(kTraceConfigRequested, 0, 0, 0, 0);
    return status;
}

std::function<void(Response)> Acp2MsgWifi::answer(Answer kind, Slot Acp2MsgWifi::*slot) {
    std::weak_ptr<Acp2MsgWifi> weak = weak_from_this();
    return [weak, kind, slot](Response r) {
        auto self = weak.lock();
        if (!self) return;
        Slot alert;
        {
            std::lock_guard lock(self->mutex_);
            alert = (*self).*slot;
        }
        if (!alert) return;  // answered, dismissed or torn down already
        switch (kind) {
            case Answer::Share: self->sendWiFiInformationForUserResponse(alert, r); break;
            case Answer::Dismiss: self->userNotificationDismissed(alert); break;
            case Answer::Add: self->addNetworkForUserResponse(alert, r); break;
        }
    };
}

void Acp2MsgWifi::post(Slot Acp2MsgWifi::*slot, const char *poster, const std::optional<std::string> &title,
                       const std::optional<std::string> &message, const std::optional<std::string> &alternate,
                       std::function<void(Response)> callback) {
    std::lock_guard lock(mutex_);
    if (!_connection) return;  // shutting down
    if ((*this).*slot) {
        note("%s:%d userNotification already active, skip post", poster, __LINE__);
        return;
    }
    Acp2PostAlert::
        Acp2NotificationPostAccessoryNotificationForMsgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
            title, message, std::string(alternate ? "ALLOW_STRING" : "OKAY_STRING"), alternate, &((*this).*slot),
            nullptr, 0);
    // Answers run on the connection's main queue, as the daemon's other alerts do.
    if (Slot &posted = (*this).*slot) posted->setResponseHandler(_connection->MainQueue(), std::move(callback));
}

int Acp2MsgWifi::handleRequestWiFiInformation(Acp2Message &message) {
    if (message.getMsgID() != kAcp2MsgRequestWiFiInformation) {
        note("invalid message!");
        return -1;
    }
    platform::kdebug::kdebug_trace(kTraceRequestReceived, 0, 0, 0, 0);
    const std::string w = word();
    if (platform::shell::isDeviceLocked()) {
        post(&Acp2MsgWifi::_wifiRequestPleaseUnlockNotification, "_postWiFiUnlockDeviceNotification",
             Acp2PostAlert::getStringForDeviceContext("WIFI_CONNECTION_INFO_UNLOCK_TITLE"),
             Acp2PostAlert::getStringForDeviceContext(keyWith("%@_CONNECTION_INFO_UNLOCK_MSG", w)), std::nullopt,
             answer(Answer::Dismiss, &Acp2MsgWifi::_wifiRequestPleaseUnlockNotification));
        return 0;
    }
    auto client = wifi::Client::create(wifi::kClientTypeNormal);
    const auto devices = client ? client->devices() : std::vector<std::string>{};
    const auto current = devices.empty() ? std::nullopt : client->currentNetwork(devices.front());
    if (current) {
        post(&Acp2MsgWifi::_requestWiFiConnectionInfoNotification, "_postRequestWiFiNotification",
             keyWith("%@_CONNECTION_INFO_ASK_TITLE", w), keyWith("%@_CONNECTION_INFO_ASK_MSG", w),
             std::string("IGNORE_STRING"), answer(Answer::Share, &Acp2MsgWifi::_requestWiFiConnectionInfoNotification));
    } else {
        post(&Acp2MsgWifi::_wifiRequestPleaseConnectToWiFiNotification, "_postConnectToWiFiNotification",
             keyWith("%@_CONNECTION_INFO_NO_%@_TITLE", w),
             Acp2PostAlert::getStringForDeviceContext(keyWith("%@_CONNECTION_INFO_NO_%@_MSG", w)), std::nullopt,
             answer(Answer::Dismiss, &Acp2MsgWifi::_wifiRequestPleaseConnectToWiFiNotification));
    }
    return 0;
}

void Acp2MsgWifi::sendWiFiInformationForUserResponse(const Slot &alert, Response response) {
    Acp2Message m(kAcp2MsgWiFiInformation);
    uint8_t status = kAcp2WiFiInformationFollows;
    if (response == platform::alert::kResponseAlternate || response == platform::alert::kResponseCancel) {
        status = kAcp2WiFiInformationDeclined;
        m.createParamWithIDAndDataU8(0, status);
    } else if (auto client = wifi::Client::create(wifi::kClientTypeNormal); client && !client->devices().empty()) {
        const auto network = client->currentNetwork(client->devices().front());
        std::optional<uint8_t> security;
        std::string passphrase;
        if (!network) {
            status = kAcp2WiFiInformationUnavailable;
        } else {
            if (network->security == wifi::Security::WEP) {
                security = 0;
            } else if (network->security == wifi::Security::WPA) {
                security = 1;
                if (!network->recordReadable) {
                    status = kAcp2WiFiInformationUnavailable;
                } else if (network->record.get(wifi::kRSNIEKey)) {
                    security = network->record.get(wifi::kWPAIEKey) ? 3 : 2;
                }
            }
            const auto stored = client->copyPassword(*network);
            passphrase = stored.value_or("");
            if (network->security != wifi::Security::Open && !stored) status = kAcp2WiFiInformationUnavailable;
            if (network->needsUsernameOrIdentity()) status = kAcp2WiFiInformationUnavailable;
        }
        m.createParamWithIDAndDataU8(0, status);
        if (status != kAcp2WiFiInformationUnavailable) {
            if (security) m.createParamWithIDAndDataU8(1, *security);
            m.createParamWithIDAndQFString(2, network->ssid);
            m.createParamWithIDAndQFString(3, passphrase);
        }
    }
    // else: no manager or no device, the message goes out without parameters.
    std::shared_ptr<Acp2Connection> c;
    {
        std::lock_guard lock(mutex_);
        if (_requestWiFiConnectionInfoNotification == alert) c = _connection;
        if (_requestWiFiConnectionInfoNotification == alert) _requestWiFiConnectionInfoNotification = nullptr;
    }
    auto session = c ? c->ControlSession() : nullptr;
    if (!session) {
        note("no connection ID for this user notification!");
    } else {
        session->transmitAcp2Msg(&m);
    }
    platform::kdebug::kdebug_trace(kTraceInformationSent, 0, 0, 0, 0);
    if (status == kAcp2WiFiInformationUnavailable && session) {
        const std::string w = word();
        post(&Acp2MsgWifi::_unableToConnectToWiFiNotification, "_postUnableToShareConnectionInfoMessage",
             keyWith("%@_CONNECTION_INFO_UNABLE_TO_SHARE_TITLE", w),
             std::string("WIFI_CONNECTION_INFO_UNABLE_TO_SHARE_MSG"), std::nullopt,
             answer(Answer::Dismiss, &Acp2MsgWifi::_unableToConnectToWiFiNotification));
    }
}

void Acp2MsgWifi::userNotificationDismissed(const Slot &alert) {
    std::lock_guard lock(mutex_);
    for (Slot *s : {&_wifiRequestPleaseUnlockNotification, &_wifiRequestPleaseConnectToWiFiNotification,
                    &_requestWiFiConnectionInfoNotification, &_unableToConnectToWiFiNotification})
        if (*s == alert) s->reset();
}

int Acp2MsgWifi::handleAccessoryWiFiConfigInformation(Acp2Message &message) {
    platform::kdebug::kdebug_trace(kTraceConfigReceived, 0, 0, 0, 0);
    auto done = [](int status) {
        platform::kdebug::kdebug_trace(kTraceConfigHandled, 0, 0, 0, 0);
        return status;
    };
    std::optional<platform::Bytes> bssid;
    std::optional<std::string> ssid, passphrase;
    std::optional<uint8_t> security, channel;
    int error = 0;
    size_t count = 0;
    for (const Acp2ParamChild &child : message.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p) continue;
        ++count;
        int err = 0;
        const uint16_t id = (*p)->getGrpParamID();
        switch (id) {
            case 0:
                if (const platform::Bytes *b = (*p)->getParamDataAsQFData(&err); b && !err) bssid = *b;
                break;
            case 1:
                if (const std::string *s = (*p)->getParamDataAsQFString(&err); s && !err) ssid = *s;
                break;
            case 2:
                if (const std::string *s = (*p)->getParamDataAsQFString(&err); s && !err) passphrase = *s;
                break;
            case 3:
                if (uint8_t v = (*p)->getParamDataAsU8(&err); !err) security = v;
                break;
            case 4:
                if (uint8_t v = (*p)->getParamDataAsU8(&err); !err) channel = v;
                break;
            default: break;
        }
        if (err) {
            note("%s: Error retrieving data from parameter ID: 0x%04X, status:0x%02X\n", __func__, id, err);
            if (!error) error = err;
        }
    }
    if (count == 0 || !ssid || (passphrase && security.value_or(0) == 0)) {
        note("%s: Missing or incorrect parameter", __func__);
        return done(kStatusBadParameter);
    }
    if (error) return done(error);

    Value record = Value::dictionary();
    record.set(wifi::kSSIDKey, *ssid);
    record.set(wifi::kAPModeKey, int64_t{2});
    if (bssid) record.set(wifi::kBSSIDKey, *bssid);
    if (channel) record.set(wifi::kChannelKey, uint64_t{*channel});
    if (Acp2Platform::GetInstance().ACPLoggingEnabled())
        note("%s:%d networkDict for wifi network info is %@", __func__, __LINE__, record);
    if (security == 1) record.set(wifi::kWEPKey, true);
    if (security == 2)
        record.set(wifi::kWPAIEKey, Value(Value::Dictionary{{wifi::kWPAAuthSelsKey, Value::Array{Value(int64_t{2})}}}));
    if (channel) record.set(wifi::kChannelFlagsKey, int64_t{0});
    postNetworkToAdd(wifi::Network::fromRecord(std::move(record)), std::move(passphrase));
    return done(0);
}

void Acp2MsgWifi::postNetworkToAdd(wifi::Network network, std::optional<std::string> passphrase) {
    std::lock_guard lock(mutex_);
    if (!_connection) return;
    if (_addAccessoryWiFiNetworkNotification) {
        note("%s:%d userNotification already active, skip post", "_postAddAccessoryWiFiNetworkNotification", __LINE__);
        return;
    }
    auto info = _connection->IdentificationInfo();
    const std::string accessory = info ? info->accName() : std::string();
    const std::string w = word();
    // The user sees which accessory wants which network added before it is.
    platform::alert::AlertContent content;
    content.header = localizedFrameworkString(keyWith("%@_CONNECTION_INFO_ADD_TITLE", w));
    content.message = Acp2FormatLocalized(localizedFrameworkString(keyWith("%@_CONNECTION_INFO_ADD_MSG", w)),
                                          {accessory, network.ssid});
    content.defaultButton = localizedFrameworkString("ALLOW_STRING");
    content.alternateButton = localizedFrameworkString("IGNORE_STRING");
    content.topMost = true;
    platform::Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    if (!alert) {
        note("could not create the alert: %@", error);
        return;
    }
    _addAccessoryWiFiNetworkNotification = alert;
    _networkToAdd = std::move(network);
    _passphraseToAdd = std::move(passphrase);
    alert->setResponseHandler(_connection->MainQueue(),
                              answer(Answer::Add, &Acp2MsgWifi::_addAccessoryWiFiNetworkNotification));
}

void Acp2MsgWifi::addNetworkForUserResponse(const Slot &alert, Response response) {
    std::optional<wifi::Network> network;
    std::optional<std::string> passphrase;
    {
        std::lock_guard lock(mutex_);
        if (_addAccessoryWiFiNetworkNotification != alert) return;
        _addAccessoryWiFiNetworkNotification = nullptr;
        network = std::exchange(_networkToAdd, std::nullopt);
        passphrase = std::exchange(_passphraseToAdd, std::nullopt);
    }
    if (response != platform::alert::kResponseDefault || !network) return;
    platform::Error error;
    auto client = wifi::Client::create(wifi::kClientTypeConfiguration, &error);
    if (!client || !client->addKnownNetwork(*network, passphrase, &error))
        note("%s: could not add the accessory's network: %@", __func__, error);
}

int Acp2MsgRequestWiFiInformationHandler(Acp2Message *message, Acp2Session *session) {
    if (!message) {
        note("invalid message!");
        return -1;
    }
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto feature = connection ? connection->MsgWifi() : nullptr;
    if (!feature) return kStatusNoFeature;
    return feature->handleRequestWiFiInformation(*message);
}

int Acp2MsgAccessoryWiFiConfigInformationHandler(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto feature = connection ? connection->MsgWifi() : nullptr;
    if (!feature || !message) return kStatusNoFeature;
    return feature->handleAccessoryWiFiConfigInformation(*message);
}

int Acp2RequestAccessoryWiFiConfigInfoIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto feature = connection ? connection->MsgWifi() : nullptr;
    return feature ? feature->Acp2RequestAccessoryWiFiConfigInfoIfSupported() : 0;
}

}  // namespace accessory
