// What a guest app's extension sends over the companion connection (as the
// look's operations, or whole as the connection's wire message) and what a
// bulletin's context holds for the app's launch: the first byte picks the
// message, the rest is its property-list value. The look must take anything
// without crashing.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "notifications/guestapp/gv_bulletin_client_factory.h"
#include "notifications/guestapp/gv_constants.h"
#include "platform/appruntime/companion_connection.h"
#include "platform/bulletin/user_notification.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace notifications;
    using platform::Value;
    // The static lambda runs on the first input only. The runtime directory is set before any
    // factory exists, and the folder object is static so that its path outlasts this call.
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot root("guestapp-link-fuzz");
        setenv("CORVEL_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    // The same parsed value is used twice, first as the bulletin's context and then as the
    // message, so one input can shape both the factory's state and what is delivered to it.
    auto value = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
    if (!value) return 0;

    platform::bulletin::BBBulletinRequest b;
    b.setSectionID("com.example.phone");
    b.setPublisherBulletinID("fuzz");
    // A dictionary's own keys become context keys, which lets the input supply the category or the
    // archived notification that initWithBulletins looks for. Any other kind of value leaves the
    // context empty.
    if (const Value::Dictionary *d = value->asDictionary())
        for (const auto &[key, entry] : *d) b.setContextValueForKey(entry, key);
    // The factory has to be owned by a shared pointer before the next call, because
    // initWithBulletins returns shared_from_this().
    auto factory = std::make_shared<GVBulletinClientFactory>();
    factory->initWithBulletins({b});

    const std::string *text = value->asString();
    // The remainder spreads all byte values over six cases: byte 10 gives 4 and delivers a whole
    // wire message, while byte 11 gives 5 and reaches the default case.
    switch (mode % 6) {
    case 0:
        factory->companionConnectionUserActivity(nullptr, *value);
        break;
    case 1:
        factory->companionConnectionInterfaceViewControllerPresentNotificationWithType(nullptr, "", text ? *text : "");
        break;
    case 2:
        factory->companionConnectionInterfaceViewControllerSetValueForKeyProperty(nullptr, text ? *text : "", *value,
                                                                                  "key", "property");
        break;
    case 3: {
        std::vector<std::string> suggestions;
        // Elements that are not strings are skipped, since the callback takes a list of plain
        // strings.
        if (const Value::Array *a = value->asArray())
            for (const Value &s : *a)
                if (s.asString()) suggestions.push_back(*s.asString());
        factory->companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(nullptr, suggestions, "",
                                                                                               "");
        break;
    }
    case 4:
        (void)platform::appruntime::deliverCompanionMessage(*factory, nullptr, *value);
        break;
    default:
        (void)factory->launchAnnotationWithResponseInfo(*value);
        (void)categoryOfBulletin(b);
        break;
    }
    return 0;
}
