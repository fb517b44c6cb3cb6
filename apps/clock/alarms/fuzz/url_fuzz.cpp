// URLs reach the alarm app from any other app: whatever the scheme, host
// and path, the app answers without crashing and shows its list or the
// screen it was on.
#include <cstdlib>
#include <string>

#include "apps/clock/alarms/app_delegate.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static std::shared_ptr<apps::WakeAlarmsAppAppDelegate> app = [] {
        static const corvel::testing::FuzzRoot folder("wakealarms-fuzz");
        Error error;
        std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        if (!service) std::abort();
        timeapps::serveInProcessForTesting(service);
        for (int i = 0; i < 3; ++i) {
            timeapps::AlarmRecord r;
            r.alarmID = "F" + std::to_string(i);
            r.hour = 6 + i;
            Value request(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("add")}, {"Alarm", r.toValue()}});
            service->handle(request, timeapps::PeerRights{true, false});
        }
        auto launched = (apps::registerWakeAlarmsAppClasses(), ui::UIApplication::launch("WakeAlarmsAppAppDelegate", "WakeAlarmsAppAppDelegate"));
        auto a = runtime::cast<apps::WakeAlarmsAppAppDelegate>(runtime::Id(launched));
        if (!a) std::abort();
        ui::input::settle();
        return a;
    }();
    if (size < 1) return 0;
    // The first byte picks the scheme and host, the rest is taken as it comes.
    static const char *const kPrefixes[] = {"wakealarmsapp://list/", "wakealarmsapp://list", "wakealarmsapp://",
                                            "wakealarmsapp:", "other://list/", ""};
    std::string text = kPrefixes[data[0] % 6];
    text.append(reinterpret_cast<const char *>(data + 1), size - 1);
    auto url = ui::QFURL::URLWithString(text);
    if (!url) return 0;
    const bool answer = runtime::send<bool(runtime::Id, runtime::Id, std::string, runtime::Id)>(
        app, runtime::selector("application:openURL:sourceApplication:annotation:"), runtime::Id(app), runtime::Id(url),
        std::string(), runtime::Id());
    if (answer != (url->scheme() == apps::kWakeAlarmsAppURLScheme)) std::abort();
    if (!runtime::cast<apps::WakeAlarmsAppMainViewController>(app->navigationController()->visibleViewController())) std::abort();
    ui::input::settle();
    return 0;
}
