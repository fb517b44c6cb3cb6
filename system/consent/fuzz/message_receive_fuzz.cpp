// Relay messages, as property lists, through the message channel's receive
// path to the handler of their type.
#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/consent/message_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto controller = [] {
        platform::log::setStderrEnabled(false);
        auto c = std::make_shared<sys::CNSDMessageController>();
        c->setIncomingMessageTypeHandler(sys::kCNSDSyncMessageTypeSlaveAccessRequestForService,
                                         [](const platform::Value &message) { (void)message.description(); });
        return c;
    }();
    auto message = platform::plist::parse(platform::Bytes(data, data + size));
    if (!message) return 0;
    controller->receiveMessage(*message);
    // Handlers run on the channel's queue: each input is done before the next.
    controller->queue()->sync([] {});
    return 0;
}
