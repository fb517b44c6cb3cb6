// corvel-activityctl: drives the background-activity scheduler by hand.
//
//   corvel-activityctl fire <identifier>   run the activity now
//   corvel-activityctl list                every activity, as a property list
//
// Exits 1 on failure, 2 on bad use.

#include <cstdio>
#include <string>

#include "platform/activity/activity.h"
#include "platform/value/plist.h"

int main(int argc, char **argv) {
    namespace activity = platform::activity;
    platform::Error error;
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "fire" && argc == 3) {
        if (!activity::fireActivity(argv[2], &error)) {
            std::fprintf(stderr, "corvel-activityctl: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        return 0;
    }
    if (op == "list" && argc == 2) {
        auto list = activity::listActivities(&error);
        auto xml = list ? platform::plist::serialize(*list, platform::plist::Format::Xml, &error) : std::nullopt;
        if (!xml) {
            std::fprintf(stderr, "corvel-activityctl: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: corvel-activityctl fire <identifier>\n       corvel-activityctl list\n");
    return 2;
}
