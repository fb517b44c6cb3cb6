// Interface files and bulletin contexts from guest apps: the first byte
// picks the reading, the rest is the file or the context entry. The category
// choice, the custom-info conversions and the archived notification must
// take anything without crashing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/guestapp/gv_bulletin_client_factory.h"
#include "notifications/guestapp/gv_constants.h"
#include "platform/appruntime/interface_controller.h"
#include "platform/bulletin/user_notification.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

// The mode byte is tested for parity before its second bit: 0x02 is even and reads the rest as an
// interface file, 0x03 stores the rest as raw bytes, and 0x01 parses it as a property list for the
// context.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace notifications;
    namespace rt = platform::appruntime;
    // The comma expression turns logging off while initialising a static, so it happens once per
    // process and not on each input.
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    // An empty input has no mode byte, and size - 1 would wrap round to a huge span.
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (mode % 2 == 0) {
        auto file = platform::plist::parse(rest);
        if (!file) return 0;
        for (const char *category : {"default", "chat", ""}) {
            auto choice = chooseInterfaceCategory(&*file, std::string(category));
            if (!choice) continue;
            // The entry lives inside choice, so this pointer holds for one turn of the loop.
            const platform::Value *entry = &choice->entry;
            (void)rt::GVColorTextFromValue(rt::GVInterfaceValueForKey(entry, GVNotificationCustomSashColor));
            (void)rt::GVBooleanFromValue(rt::GVInterfaceValueForKey(entry, GVNotificationWantsSashBlur), false);
            (void)rt::GVInterfaceValueForKey(entry, GVNotificationDynamicInterface);
        }
    } else {
        platform::bulletin::BBBulletinRequest b;
        b.setSectionID("com.example.phone");
        if (mode & 2) {
            // The bytes go in unparsed, so the unarchiver behind categoryOfBulletin meets the
            // input itself.
            b.setContextValueForKey(platform::Value(platform::Bytes(rest.begin(), rest.end())),
                                    platform::bulletin::kBulletinContextUserNotificationKey);
        } else if (auto v = platform::plist::parse(rest)) {
            // One value serves under both keys. As a string it is returned as the category; as
            // anything else the search moves on to the archived notification, which this branch
            // leaves out.
            b.setContextValueForKey(*v, GVBulletinContextRemoteNotificationKey);
            b.setContextValueForKey(*v, GVBulletinContextCategoryKey);
            (void)rt::GVBooleanFromValue(rt::GVInterfaceValueForKey(&*v, GVRemoteNotificationForceStaticKey), false);
        }
        (void)categoryOfBulletin(b);
    }
    return 0;
}
