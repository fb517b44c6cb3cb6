// corvel-eventstorectl: looks into the calendar store and plays its control.
//
//   corvel-eventstorectl lists                  the reminder lists, "<id>\t<title>" a line
//   corvel-eventstorectl reminders              the reminders, "<id>\t<list>\t<done>\t<title>" a line
//   corvel-eventstorectl show <id>              one reminder's record as XML
//   corvel-eventstorectl add-list <title>       a new list in the default source; prints its id
//   corvel-eventstorectl rename-list <id> <title>
//   corvel-eventstorectl remove-list <id>
//   corvel-eventstorectl access grant|deny      answers the reminders access request
//   corvel-eventstorectl source <id> <flag> on|off
//       flags: enabled, actions, list-creation, proximity, structured-locations
//
// Exits 1 on failure, 2 on bad use.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/eventstore/event_store.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace {

namespace es = platform::eventstore;

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-eventstorectl lists | reminders | show <id> | add-list <title> | "
                 "rename-list <id> <title> | remove-list <id> | access grant|deny | source <id> <flag> on|off\n");
    return 2;
}

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-eventstorectl: %s\n", error.localizedDescription().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "access") {
        if (argc != 3 || (std::strcmp(argv[2], "grant") != 0 && std::strcmp(argv[2], "deny") != 0)) return usage();
        platform::Error error;
        if (!platform::prefs::setValue(es::kEventStorePreferencesDomain, es::kRemindersAccessKey,
                                       platform::Value(std::strcmp(argv[2], "grant") == 0), &error))
            return failed(error);
        return 0;
    }
    platform::Error error;
    auto store = es::EKEventStore::initWithOptions(4, &error);
    if (!store) return failed(error);
    if (verb == "lists" && argc == 2) {
        for (const es::EKCalendar &c : store->calendarsForEntityType(es::EKEntityTypeReminder))
            std::printf("%s\t%s\n", c.calendarIdentifier.c_str(), c.title.c_str());
        return 0;
    }
    if (verb == "reminders" && argc == 2) {
        es::EKReminderPredicate all;
        for (const es::EKReminder &r : store->remindersMatchingPredicate(all))
            std::printf("%s\t%s\t%d\t%s\n", r.calendarItemIdentifier.c_str(), r.calendarIdentifier.c_str(),
                        r.completed ? 1 : 0, r.title.c_str());
        return 0;
    }
    if (verb == "show" && argc == 3) {
        auto found = store->calendarItemsWithExternalIdentifier(argv[2]);
        if (found.empty()) {
            std::fprintf(stderr, "corvel-eventstorectl: no reminder %s\n", argv[2]);
            return 1;
        }
        auto xml = platform::plist::serialize(found.front().toValue(), platform::plist::Format::Xml);
        if (!xml) return 1;
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    if (verb == "add-list" && argc == 3) {
        auto source = store->localSource();
        if (!source) return 1;
        es::EKCalendar list = store->newCalendarForEntityTypeInSource(es::EKEntityTypeReminder, *source);
        list.title = argv[2];
        list.displayOrder = store->proposedDisplayOrderForNewCalendarInSource(source->sourceIdentifier);
        if (!store->saveCalendarCommit(list, true, &error)) return failed(error);
        std::printf("%s\n", list.calendarIdentifier.c_str());
        return 0;
    }
    if (verb == "rename-list" && argc == 4) {
        auto list = store->calendarWithIdentifier(argv[2]);
        if (!list) {
            std::fprintf(stderr, "corvel-eventstorectl: no list %s\n", argv[2]);
            return 1;
        }
        list->title = argv[3];
        if (!store->saveCalendarCommit(*list, true, &error)) return failed(error);
        return 0;
    }
    if (verb == "remove-list" && argc == 3) {
        if (!store->removeCalendarCommit(argv[2], true, &error)) return failed(error);
        return 0;
    }
    if (verb == "source" && argc == 5) {
        auto source = store->sourceWithIdentifier(argv[2]);
        if (!source) {
            std::fprintf(stderr, "corvel-eventstorectl: no source %s\n", argv[2]);
            return 1;
        }
        const std::string flag = argv[3], state = argv[4];
        if (state != "on" && state != "off") return usage();
        const bool on = state == "on";
        if (flag == "enabled") source->enabled = on;
        else if (flag == "actions") source->supportsReminderActions = on;
        else if (flag == "list-creation") source->supportsListCreation = on;
        else if (flag == "proximity") source->supportsAlarmProximity = on;
        else if (flag == "structured-locations") source->supportsStructuredLocations = on;
        else return usage();
        if (!store->saveSource(*source, &error)) return failed(error);
        return 0;
    }
    return usage();
}
