/*
 * Carries Helptap requests from the accessory to the device setting and state changes back to the
 * accessory. The message handler writes the accessory switch directly, but passes subscriptions to
 * the connection's object, whose serial queue guards the subscribed flag. A settings notification
 * hops onto that queue and sends the state if the flag is set. Shutdown turns the switch off and
 * drops the connection, after which a toggle finds no session and sends nothing.
 */
#include "accessory/features/helptap.h"

#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "platform/accessibility/helptap_settings.h"

namespace accessory {

using platform::accessibility::HelptapSettings;

// The observer is added after construction because its weak pointer needs an object already owned
// by a shared_ptr. A strong capture would keep the object alive through the notification center,
// and the destructor that removes the observer would not run.
std::shared_ptr<Acp2MsgHelptap> Acp2MsgHelptap::initWithConnection(const std::shared_ptr<Acp2Connection> &connection) {
    auto made = std::make_shared<Acp2MsgHelptap>(Private{}, connection);
    std::weak_ptr<Acp2MsgHelptap> weak = made;
    made->observer_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(platform::accessibility::kHelptapEnabledChangedNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto self = weak.lock()) self->_helptapToggled();
        },
        made.get());
    return made;
}

Acp2MsgHelptap::Acp2MsgHelptap(Private, std::shared_ptr<Acp2Connection> connection)
    : _helptapQ(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.helptapObserverQ")),
      _connection(std::move(connection)) {}

Acp2MsgHelptap::~Acp2MsgHelptap() {
    // The observer goes first, so no new toggle is delivered while the rest is taken down.
    // shuttingDown may have run before; both of its steps can be repeated.
    platform::notify::Center::defaultCenter().removeObserver(observer_);
    shuttingDown();
}

bool Acp2MsgHelptap::helptapNotificationsStarted() {
    bool on = false;
    // Waits on the serial queue, so calling this, or description(), from a block on that queue
    // would deadlock.
    _helptapQ->sync([&] { on = _helptapNotificationsStarted; });
    return on;
}

void Acp2MsgHelptap::setHelptapNotificationsStarted(bool on) {
    // Flag and message share one block, so no toggle can slip in between. Switching off sends
    // nothing, because the flag is already false when the send checks it; switching on again sends
    // the state again.
    _helptapQ->sync([&] {
        _helptapNotificationsStarted = on;
        _sendHelptapNotification();
    });
}

void Acp2MsgHelptap::_helptapToggled() {
    _helptapQ->sync([&] { _sendHelptapNotification(); });
}

void Acp2MsgHelptap::_sendHelptapNotification() {
    if (!_helptapNotificationsStarted) return;
    auto c = connection();
    auto session = c ? c->ControlSession() : nullptr;
    if (!session) return;
    Acp2Message m(kAcp2MsgHelptapInformation);
    m.createParamWithIDAndDataBool(0, HelptapSettings::enabled() ? 1 : 0);
    session->transmitAcp2Msg(&m);
}

void Acp2MsgHelptap::shuttingDown() {
    _helptapQ->sync([] {
        if (HelptapSettings::accessorySwitch()) HelptapSettings::setAccessorySwitch(false);
    });
    std::lock_guard lock(connectionMutex_);
    _connection.reset();
}

std::shared_ptr<Acp2Connection> Acp2MsgHelptap::connection() {
    std::lock_guard lock(connectionMutex_);
    return _connection;
}

std::string Acp2MsgHelptap::description() {
    // Prints the low byte of the address as a short tag: an object at 0x7f12a4c0 shows as c0.
    return platform::format("Acp2MsgHelptap (%hhx): helptapNotificationsStarted (%s)\n",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xFF),
                            helptapNotificationsStarted() ? "true" : "false");
}

int Acp2MsgHelptapHandler(Acp2Message *message, Acp2Session *session) {
    if (!message) {
        Acp2LogError(kAcp2LogCategoryHelptap, "#red", "ERROR: invalid message!\n");
        return -1;
    }
    if (!Acp2Platform::GetInstance().SupportsAccessibilityHelptap()) {
        Acp2LogWarning(kAcp2LogCategoryHelptap, "#yellow", "WARNING: Helptap is not supported!\n");
        return -1;
    }
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto helptap = connection ? connection->MsgHelptap() : nullptr;
    // A connection without the feature object counts as handled. This comes before the ID is
    // looked at, so an unknown ID gives 0 here and -1 further down.
    if (!helptap) return 0;
    switch (message->getMsgID()) {
        case kAcp2MsgStartHelptap:
            // Written only on a real change, so a repeated start does not store the setting again.
            if (!HelptapSettings::accessorySwitch()) HelptapSettings::setAccessorySwitch(true);
            break;
        case kAcp2MsgStopHelptap:
            if (HelptapSettings::accessorySwitch()) HelptapSettings::setAccessorySwitch(false);
            break;
        case kAcp2MsgStartHelptapInformation: helptap->setHelptapNotificationsStarted(true); break;
        case kAcp2MsgStopHelptapInformation: helptap->setHelptapNotificationsStarted(false); break;
        default: Acp2LogError(kAcp2LogCategoryHelptap, "#red", "ERROR: invalid message!\n"); return -1;
    }
    return 0;
}

}  // namespace accessory
