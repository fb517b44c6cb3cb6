// What reaches the alert provider from outside: a UI-trigger message from
// the shell (any property list, any types and sizes, the trigger
// dictionary behind it) and bulletins of any section. Nothing crashes, and
// every made-up alarm holds to the store's bounds.
#include <cstdlib>
#include <string>

#include "apps/clock/alerts/bell_alert_source.h"
#include "platform/dispatch/runloop.h"
#include "platform/shell/plugin_host.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

class Bulletin : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Bulletin, platform::runtime::QFObject)
    std::string sectionID() const { return section; }
    std::string section;
};
PLATFORM_RUNTIME_REGISTER(Bulletin) { c.property<&Bulletin::sectionID>("sectionID"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static std::shared_ptr<apps::BellAlertSource> provider = [] {
        static const corvel::testing::FuzzRoot folder("bell-fuzz");
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        Error error;
        std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        if (!service) std::abort();
        timeapps::serveInProcessForTesting(service);
        static auto *host = new shell::ShellPluginHost();
        auto p = runtime::cast<apps::BellAlertSource>(host->adopt(apps::BellAlertSource::runtimeClass()));
        if (!p) std::abort();
        return p;
    }();
    if (size < 1) return 0;
    auto message = plist::parse({data + 1, size - 1});
    if (message) {
        // As the shell's connection would hand it to the registry.
        shell::WHLSUITriggerRegistration::sharedInstance()->_receive(*message);
        auto alarm = apps::BellAlertSource::_alarmFromTriggerDictionary(*message);
        if (alarm->title().size() > 4 * timeapps::kMaxTitleCharacters) std::abort();
        if (const Value *d = message->get("dictionary"))
            (void)apps::BellAlertSource::_alarmFromTriggerDictionary(*d);
    }
    auto bulletin = std::make_shared<Bulletin>();
    bulletin->section = std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: (void)provider->wantsAlertForBulletin(bulletin); break;
        case 1: provider->addBulletin(bulletin); break;
        case 2: provider->addBulletinReplaceBulletin(bulletin, nullptr); break;
        case 3: provider->modifyBulletin(bulletin); break;
        case 4: provider->removeBulletin(bulletin); break;
        default: provider->invalidateBulletinIDs(nullptr); break;
    }
    dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
    // Keep the queues from growing without end.
    for (auto q : {timeapps::TKSFiringAlertManager::sharedAlarmManager(), timeapps::TKSFiringAlertManager::sharedTimerManager()})
        while (q->numFiringAlerts() > 8) q->dismissFiringAlert(q->nextFiringAlert());
    return 0;
}
