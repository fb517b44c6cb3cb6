/*
 * Turns every call of the account store's remote-device notifier into one relay message. The
 * message is built on the calling thread, so it holds the account as it was at that moment, and a
 * serial queue then makes the relay service when it is first needed and sends. A failed send ends
 * in the log: the store is not told and the message is not sent again.
 */
#include "platform/accounts/server/remote_devices.h"

#include <mutex>

#include "platform/accounts/account_store.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"

namespace platform::accounts {

namespace {

const log::Handle &logHandle() {
    static const auto *handle = new log::Handle("com.ovrin.corvel-accountsd", "remote-devices");
    return *handle;
}

struct Sender {
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.corvel-accountsd.remote-devices");
    std::shared_ptr<relay::RLYService> service;  // on queue; made at the first send
};

Sender &sender() {
    static auto *s = new Sender;
    return *s;
}

}  // namespace

void installRelayRemoteDeviceNotifier() {
    AccountStore::setRemoteDeviceNotifier([](const Account &account, const std::string &command) {
        Value message = Value::dictionary();
        message.set(kAccountsRelayCommandKey, command);
        message.set(kAccountsRelayAccountKey, account.dictionaryRepresentation());
        sender().queue->async([message, command, id = account.identifier] {
            Sender &s = sender();
            Error error;
            // A service that could not be made stays null, so the next message tries again; error
            // then explains whichever of the two steps failed.
            if (!s.service) s.service = relay::RLYService::createWithService(kAccountsRelayService, &error);
            std::string sent;
            if (!s.service || !s.service->sendMessageToDestinationsPriorityOptionsIdentifierError(
                                  message, {relay::RLYDefaultPairedDevice}, relay::RLYMessagePriorityDefault, {},
                                  &sent, &error)) {
                logHandle().error("Cannot tell the paired phone of %@ (%@): %@", id, command, error);
                return;
            }
            logHandle().info("Told the paired phone of %@ (%@)", id, command);
        });
    });
}

}  // namespace platform::accounts
