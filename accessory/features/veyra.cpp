#include "accessory/features/veyra.h"

#include <utility>

#include "accessory/identity/identification_info.h"
#include "accessory/identity/system_status.h"
#include "accessory/session/preferences.h"
#include "platform/assistant/assistant_preferences.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/urlload/network_conditions.h"

namespace accessory {

namespace {

using platform::urlload::NetworkConditions;

void logError(const char *text) { platform::log::syslog(platform::log::kPriorityError, "%s", text); }

}  // namespace

std::shared_ptr<Acp2MsgVeyra> Acp2MsgVeyra::initWithConnection(const std::shared_ptr<Acp2Connection> &connection) {
    auto veyra = std::shared_ptr<Acp2MsgVeyra>(new Acp2MsgVeyra());
    veyra->_connection = connection;
    veyra->_veyraObserverQ = platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.veyraObserverQ");
    veyra->start();
    return veyra;
}

void Acp2MsgVeyra::start() {
    std::weak_ptr<Acp2MsgVeyra> weak = shared_from_this();
    networkObserver_ = NetworkConditions::addObserver([weak](NetworkConditions::Change change, bool value) {
        auto self = weak.lock();
        if (!self) return;
        if (change == NetworkConditions::Change::Reachability) self->_networkReachabilityDidChange(value);
        else if (change == NetworkConditions::Change::WiFi) self->_wifiEnabledDidChange(value);
    });
    preferenceToken_ = Acp2ObserveSystemNotification(platform::assistant::assistantPreferencesDidChangeNotification(),
                                                     platform::dispatch::Queue::global(), [weak] {
                                                         if (auto self = weak.lock()) self->_assistantPreferenceDidChange();
                                                     });
    const bool reachable = NetworkConditions::reachable();
    const bool wifi = NetworkConditions::wifiEnabled();
    const bool enabled = platform::assistant::AssistantPreferences::assistantIsEnabled();
    _veyraObserverQ->sync([&] {
        _isNetworkReachable = reachable;
        _isWifiEnabled = wifi;
        _isVeyraEnabled = enabled;
        _lastKnownAvailability = availability();
    });
}

Acp2MsgVeyra::~Acp2MsgVeyra() {
    if (networkObserver_) NetworkConditions::removeObserver(networkObserver_);
    Acp2CancelSystemNotification(preferenceToken_);
}

void Acp2MsgVeyra::shuttingDown() {
    if (networkObserver_) NetworkConditions::removeObserver(std::exchange(networkObserver_, 0));
    Acp2CancelSystemNotification(std::exchange(preferenceToken_, -1));
    std::shared_ptr<Acp2Connection> released;
    _veyraObserverQ->sync([&] { released = std::exchange(_connection, nullptr); });
}

std::shared_ptr<Acp2Connection> Acp2MsgVeyra::connection() const {
    std::shared_ptr<Acp2Connection> c;
    _veyraObserverQ->sync([&] { c = _connection; });
    return c;
}

std::string Acp2MsgVeyra::description() const {
    bool started = false, available = false;
    _veyraObserverQ->sync([&] {
        started = _veyraStatusNotificationStarted;
        available = _lastKnownAvailability;
    });
    return platform::format("<Acp2MsgVeyra notifications=%d available=%d>", started ? 1 : 0, available ? 1 : 0);
}

bool Acp2MsgVeyra::veyraStatusNotificationStarted() {
    bool started = false;
    _veyraObserverQ->sync([&] { started = _veyraStatusNotificationStarted; });
    return started;
}

bool Acp2MsgVeyra::lastKnownAvailability() {
    bool available = false;
    _veyraObserverQ->sync([&] { available = _lastKnownAvailability; });
    return available;
}

void Acp2MsgVeyra::setVeyraStatusNotificationStarted(bool started) {
    _veyraObserverQ->sync([&] {
        _veyraStatusNotificationStarted = started;
        _sendVeyraStatusNotification();
    });
}

void Acp2MsgVeyra::_sendVeyraStatusNotification() {
    if (!_veyraStatusNotificationStarted || !_connection) return;
    auto session = _connection->ControlSession();
    if (!session) return;
    Acp2Message message(kAcp2MsgVeyraStatus);
    message.createParamWithIDAndDataBool(0, _lastKnownAvailability ? 1 : 0);
    session->transmitAcp2Msg(&message);
}

void Acp2MsgVeyra::inputChanged(bool Acp2MsgVeyra::*flag, bool value) {
    if (this->*flag == value) return;
    this->*flag = value;
    const bool available = availability();
    if (available == _lastKnownAvailability) return;
    _lastKnownAvailability = available;
    _sendVeyraStatusNotification();
}

void Acp2MsgVeyra::_assistantPreferenceDidChange() {
    const bool enabled = platform::assistant::AssistantPreferences::assistantIsEnabled();
    _veyraObserverQ->sync([&] { inputChanged(&Acp2MsgVeyra::_isVeyraEnabled, enabled); });
}

void Acp2MsgVeyra::_networkReachabilityDidChange(bool reachable) {
    _veyraObserverQ->sync([&] { inputChanged(&Acp2MsgVeyra::_isNetworkReachable, reachable); });
}

void Acp2MsgVeyra::_wifiEnabledDidChange(bool enabled) {
    _veyraObserverQ->sync([&] { inputChanged(&Acp2MsgVeyra::_isWifiEnabled, enabled); });
}

// --- Handlers ---

int Acp2MsgVeyraStatusControl(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto veyra = connection ? connection->MsgVeyra() : nullptr;
    if (!message || !veyra) {
        logError("ERROR: invalid message!\n");
        return -1;
    }
    switch (message->getMsgID()) {
        case kAcp2MsgStopVeyraStatus:
            veyra->setVeyraStatusNotificationStarted(false);
            return 0;
        case kAcp2MsgStartVeyraStatus:
            veyra->setVeyraStatusNotificationStarted(true);
            return 0;
        default:
            logError("ERROR: invalid message!\n");
            return -1;
    }
}

int Acp2MsgRequestVeyraMode(Acp2Message *message, Acp2Session *session) {
    if (!message || message->getMsgID() != kAcp2MsgRequestVeyraMode) {
        logError("ERROR: invalid message!\n");
        return -1;
    }
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool haveMode = false;
    uint8_t mode = 0;
    std::shared_ptr<Acp2TransportComponent> component;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Acp2Param &param = **p;
        int err = 0;
        switch (param.getGrpParamID()) {
            case 1:
                mode = param.getParamDataAsU8(&err);
                haveMode = err == 0;
                break;
            case 0: {
                const uint16_t id = param.getParamDataAsU16(&err);
                if (err != 0 || !info || !info->transportComponents()) break;
                auto it = info->transportComponents()->find(id);
                if (it == info->transportComponents()->end() || !it->second) break;
                auto &c = it->second;
                if (c->transportType() == kAcp2TransportTypeBluetooth &&
                    Acp2SystemStatus::sharedInstance().isComponentRegisteredForConnectionID(
                        c, connection->ConnectionID()) &&
                    !c->macAddr().empty())
                    component = c;
                break;
            }
            default:
                platform::log::syslog(platform::log::kPriorityInfo, "INFO: unknown parameter ID:%d for control ID:%d\n",
                                      static_cast<int>(param.getGrpParamID()),
                                      static_cast<int>(message->getMsgID()));
        }
    }
    if (!haveMode || !component || message->getParamCount() == 0) {
        logError("ERROR: missing required parameter!\n");
        return -1;
    }
    if (mode > 2) {
        logError("ERROR: invalid state!\n");
        return -1;
    }
    const platform::Bytes &mac = component->macAddr();
    if (mac.size() == 6)
        platform::log::syslog(platform::log::kPriorityInfo, "INFO - %s:%s - %d  setting mode %d for MAC address %s",
                              "Acp2MsgVeyra", __func__, __LINE__, static_cast<int>(mode),
                              platform::format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                                               mac[4], mac[5]));
    component->setMode(mode);
    return 0;
}

}  // namespace accessory
