// corvel-timeappsctl: drives the time-app service by hand.
//
//   corvel-timeappsctl stopwatch            the stopwatch, as a property list
//   corvel-timeappsctl stopwatch <command>  start, stop, lap or reset it (exits 1, the
//                                           stopwatch left as it was, when its
//                                           state does not take the command)
//   corvel-timeappsctl alarm add <HH:MM> [<repeat mask> [<title>]]
//                                           adds an enabled alarm; prints its ID
//   corvel-timeappsctl alarm list           every alarm, as a property list
//   corvel-timeappsctl alarm fire <ID>      makes it ring now
//   corvel-timeappsctl alarm remove <ID>    removes it
//   corvel-timeappsctl alarm update <ID> <HH:MM> [<repeat mask> [<title>]]
//                                           gives it that time (and mask and title)
//   corvel-timeappsctl timer [start <seconds>|fire]
//                                           prints, starts or ends the timer
//   corvel-timeappsctl sound                whether the alert sound plays, and
//                                           what played and stopped
//
// Exits 1 on failure, 2 on bad use.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/base/parse_number.h"
#include "platform/ipc/peer_set.h"
#include "platform/timeapps/service.h"
#include "platform/value/plist.h"

namespace {

namespace timeapps = platform::timeapps;

platform::Value ask(platform::Value request) {
    platform::Value reply = platform::ipc::requestOnce("corvel-timeappsctl", timeapps::kServiceName, request);
    if (reply.isNull()) return reply;
    if (const platform::Value *e = reply.get("Error")) {
        std::fprintf(stderr, "corvel-timeappsctl: %s\n", e->stringValue().c_str());
        return platform::Value();
    }
    return reply;
}

// A repeat mask is a whole number; the record's own check bounds it.
bool repeatMask(const char *text, int64_t *mask) {
    const auto v = platform::parseInteger(text);
    if (v) *mask = *v;
    return v.has_value();
}

// A time of day, <HH:MM>, as whole numbers: one past an int's range is bad
// use, not wrapped into another hour; the record's own check bounds them.
bool clockTime(const char *text, int *hour, int *minute) {
    const std::string_view word(text);
    const size_t colon = word.find(':');
    if (colon == std::string_view::npos) return false;
    const auto h = platform::parseInteger(word.substr(0, colon), INT_MIN, INT_MAX);
    const auto m = platform::parseInteger(word.substr(colon + 1), INT_MIN, INT_MAX);
    if (!h || !m) return false;
    *hour = static_cast<int>(*h);
    *minute = static_cast<int>(*m);
    return true;
}

// An alarm's ID no earlier run of the tool gave: the store outlives process
// IDs, which come round again (after a restart of the machine, soon).
std::string newAlarmID() {
    std::random_device random;
    std::string id = "ctl-";
    for (int i = 0; i < 4; ++i) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
        id += word;
    }
    return id;
}

// What the record's own check bounds, told instead of a bare refusal.
int notAnAlarm() {
    std::fprintf(stderr,
                 "corvel-timeappsctl: not an alarm: the time is 00:00 to 23:59, the repeat mask 0 to %lld and the "
                 "title at most %zu characters\n",
                 static_cast<long long>(timeapps::kRepeatEveryDay), timeapps::kMaxTitleCharacters);
    return 2;
}

// Why the stopwatch took no command of that name.
std::string undone(const std::string &command, const std::optional<timeapps::StopwatchRecord> &stopwatch) {
    if (command == "start") return "the stopwatch runs already";
    if (command == "reset") return "no stopped stopwatch to reset";
    if (command == "lap" && stopwatch && stopwatch->state == timeapps::kStopwatchRunning)
        return "the stopwatch holds " + std::to_string(timeapps::kMaxLaps) + " laps already";
    return "no running stopwatch to " + command;
}

int print(const platform::Value *value) {
    platform::Error error;
    auto xml = value ? platform::plist::serialize(*value, platform::plist::Format::Xml, &error) : std::nullopt;
    if (!xml) return 1;
    std::fwrite(xml->data(), 1, xml->size(), stdout);
    return 0;
}

int alarm(int argc, char **argv) {
    using platform::Value;
    const std::string verb = argc > 2 ? argv[2] : "";
    if (verb == "list" && argc == 3) {
        Value reply = ask(Value(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("list")}}));
        return reply.isNull() ? 1 : print(reply.get("Alarms"));
    }
    if ((verb == "fire" || verb == "remove") && argc == 4) {
        Value reply = ask(Value(Value::Dictionary{
            {"Operation", Value("Alarms")}, {"Command", Value(verb)}, {"ID", Value(std::string(argv[3]))}}));
        return reply.isNull() ? 1 : 0;
    }
    if (verb == "update" && argc >= 5 && argc <= 7) {
        int hour = -1, minute = -1;
        if (!clockTime(argv[4], &hour, &minute)) return 2;
        int64_t mask = 0;
        if (argc >= 6 && !repeatMask(argv[5], &mask)) return 2;
        Value listed = ask(Value(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("list")}}));
        // The service said why already: the alarm may well be there.
        if (listed.isNull()) return 1;
        const Value *alarms = listed.get("Alarms");
        std::optional<timeapps::AlarmRecord> record;
        if (alarms && alarms->isArray())
            for (const Value &v : *alarms->asArray())
                if (auto r = timeapps::AlarmRecord::fromValue(v); r && r->alarmID == argv[3]) record = r;
        if (!record) {
            std::fprintf(stderr, "corvel-timeappsctl: no alarm %s\n", argv[3]);
            return 1;
        }
        record->hour = hour;
        record->minute = minute;
        if (argc >= 6) record->repeatSchedule = mask;
        if (argc >= 7) record->title = argv[6];
        if (!timeapps::AlarmRecord::fromValue(record->toValue())) return notAnAlarm();
        Value reply = ask(Value(Value::Dictionary{
            {"Operation", Value("Alarms")}, {"Command", Value("update")}, {"Alarm", record->toValue()}}));
        return reply.isNull() ? 1 : 0;
    }
    if (verb == "add" && argc >= 4 && argc <= 6) {
        int hour = -1, minute = -1;
        if (!clockTime(argv[3], &hour, &minute)) return 2;
        timeapps::AlarmRecord record;
        record.alarmID = newAlarmID();
        record.hour = hour;
        record.minute = minute;
        if (argc >= 5 && !repeatMask(argv[4], &record.repeatSchedule)) return 2;
        record.title = argc >= 6 ? argv[5] : "";
        if (!timeapps::AlarmRecord::fromValue(record.toValue())) return notAnAlarm();
        Value reply = ask(Value(Value::Dictionary{
            {"Operation", Value("Alarms")}, {"Command", Value("add")}, {"Alarm", record.toValue()}}));
        if (reply.isNull()) return 1;
        std::printf("%s\n", record.alarmID.c_str());
        return 0;
    }
    return 2;
}

int timer(int argc, char **argv) {
    using platform::Value;
    const std::string verb = argc > 2 ? argv[2] : "get";
    Value request(Value::Dictionary{{"Operation", Value("Timer")}, {"Command", Value(verb)}});
    if (verb == "start" && argc == 4) {
        char *end = nullptr;
        double seconds = std::strtod(argv[3], &end);
        // An empty word is no number, not a timer of no time; "nan", "inf"
        // and one past a real's range are numbers of no usable length, told
        // as such, and the service runs a timer of at most a day.
        if (end == argv[3] || *end) return 2;
        if (!(seconds >= 0 && seconds <= timeapps::kMaxTimerSeconds)) {
            std::fprintf(stderr, "corvel-timeappsctl: a timer runs 0 to %.0f seconds\n", timeapps::kMaxTimerSeconds);
            return 2;
        }
        request.set("Duration", Value(seconds));
    } else if (!((verb == "get" && argc <= 3) || (verb == "fire" && argc == 3))) {
        return 2;
    }
    Value reply = ask(request);
    if (reply.isNull()) return 1;
    // Only a running timer fires: the service leaves any other as it is.
    const Value *changed = reply.get("Changed");
    if (verb == "fire" && !(changed && changed->boolValue())) {
        std::fprintf(stderr, "corvel-timeappsctl: no running timer to fire\n");
        return 1;
    }
    const Value *t = reply.get("Timer");
    if (!t) return 0;
    return print(t);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "timer") {
        int rc = timer(argc, argv);
        if (rc != 2) return rc;
        goto usage;
    }
    if (op == "sound" && argc == 2) {
        platform::Value reply = ask(platform::Value(platform::Value::Dictionary{
            {"Operation", platform::Value("Sound")}, {"Command", platform::Value("get")}}));
        return reply.isNull() ? 1 : print(&reply);
    }
    if (op == "alarm") {
        int rc = alarm(argc, argv);
        if (rc != 2) return rc;
        goto usage;
    }
    if (op == "stopwatch" && (argc == 2 || argc == 3)) {
        std::string command = argc == 3 ? argv[2] : "get";
        if (command != "get" && !timeapps::stopwatchCommandNamed(command)) goto usage;
        platform::Value reply = platform::ipc::requestOnce(
            "corvel-timeappsctl", timeapps::kServiceName,
            platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Stopwatch")},
                                                        {"Command", platform::Value(command)}}));
        if (reply.isNull()) return 1;
        if (const platform::Value *e = reply.get("Error")) {
            std::fprintf(stderr, "corvel-timeappsctl: %s\n", e->stringValue().c_str());
            return 1;
        }
        const platform::Value *sw = reply.get("Stopwatch");
        // The service leaves a command the stopwatch's state does not take
        // undone: told, not printed as done.
        if (const platform::Value *changed = reply.get("Changed"); changed && !changed->boolValue()) {
            auto record = sw ? timeapps::StopwatchRecord::fromValue(*sw) : std::nullopt;
            std::fprintf(stderr, "corvel-timeappsctl: %s\n", undone(command, record).c_str());
            return 1;
        }
        platform::Error error;
        auto xml = sw ? platform::plist::serialize(*sw, platform::plist::Format::Xml, &error) : std::nullopt;
        if (!xml) return 1;
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
usage:
    std::fprintf(stderr,
                 "usage: corvel-timeappsctl stopwatch [start|stop|lap|reset]\n"
                 "       corvel-timeappsctl alarm add <HH:MM> [<repeat mask> [<title>]]\n"
                 "       corvel-timeappsctl alarm list\n"
                 "       corvel-timeappsctl alarm fire|remove <ID>\n"
                 "       corvel-timeappsctl alarm update <ID> <HH:MM> [<repeat mask> [<title>]]\n"
                 "       corvel-timeappsctl timer [start <seconds>|fire]\n"
                 "       corvel-timeappsctl sound\n");
    return 2;
}
