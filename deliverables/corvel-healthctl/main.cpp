// corvel-healthctl: drives the health store by hand and from tests.
//
//   corvel-healthctl seed-sample-day [--if-day-empty]   the sample day, today
//                                   (once the device has been unlocked since boot)
//   corvel-healthctl seed-sample-week [--if-day-empty]  the sample day and the six before
//                                   (with the option: those of the seven still empty),
//                                   and two sharing friends (with the option: when there are none)
//   corvel-healthctl add-sample <type> <value> [<start> [<end>]]
//   corvel-healthctl add-workout <activity-type> <start> <end> [<kcal> [<metres>]]
//   corvel-healthctl import <records.plist>
//   corvel-healthctl import-sharing <friends.plist>   friends, their days and workouts (activitysharing/friends_control.h)
//   corvel-healthctl sharing-account <active|inactive>
//   corvel-healthctl set-goal <move|exercise|stand> <value> [<YYYY-MM-DD>]
//   corvel-healthctl clear-goal <move|exercise|stand>   no day has one (setup is due)
//   corvel-healthctl set-characteristic <key> <value>
//   corvel-healthctl set-setting <key> <value>
//   corvel-healthctl move-day <days>      every record that many days later
//   corvel-healthctl summary [<YYYY-MM-DD>]
//   corvel-healthctl add-definition <identifier> <title> [--workout] [--ends <YYYY-MM-DDTHH:MM[:SS]>]
//                                   an achievement definition (a challenge ends at that UTC wall clock)
//   corvel-healthctl add-badge <identifier> [<model-file>]   its badge model (a placeholder without a file)
//   corvel-healthctl coach …              the coach's side of activity coaching (coach.cpp)
//   corvel-healthctl sedentary …          stand reminders of the sedentary timer (coach.cpp)
//
// Types are short names (energy, exercise, stand, steps, pushes, flights,
// distance, breathing) or identifiers; values are in the type's unit (kcal,
// min, count, m, s; a stand hour is 0 stood, 1 idle). Times are "now",
// "HH:MM" today or "YYYY-MM-DDTHH:MM[:SS]", in local time. Values of
// characteristics and settings are integers, reals, "true"/"false" or text.
// Exits 1 on failure, 2 on bad use.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/activitysharing/friends_control.h"
#include "platform/base/parse_number.h"
#include "platform/dispatch/clock.h"
#include "platform/health/achievements.h"
#include "platform/health/objects.h"
#include "platform/health/records.h"
#include "platform/health/sample_day.h"
#include "platform/health/store.h"
#include "platform/keystore/file_protection.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/runtime/calendar.h"
#include "platform/value/plist.h"

namespace health = platform::health;
using platform::runtime::QFCalendar;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-healthctl seed-sample-day [--if-day-empty]\n"
                 "       corvel-healthctl seed-sample-week [--if-day-empty]\n"
                 "       corvel-healthctl add-sample <type> <value> [<start> [<end>]]\n"
                 "       corvel-healthctl add-workout <activity-type> <start> <end> [<kcal> [<metres>]]\n"
                 "       corvel-healthctl import <records.plist>\n"
                 "       corvel-healthctl import-sharing <friends.plist>\n"
                 "       corvel-healthctl sharing-account <active|inactive>\n"
                 "       corvel-healthctl set-goal <move|exercise|stand> <value> [<YYYY-MM-DD>]\n"
                 "       corvel-healthctl clear-goal <move|exercise|stand>\n"
                 "       corvel-healthctl set-characteristic <key> <value>\n"
                 "       corvel-healthctl set-setting <key> <value>\n"
                 "       corvel-healthctl move-day <days>\n"
                 "       corvel-healthctl summary [<YYYY-MM-DD>]\n"
                 "       corvel-healthctl add-definition <identifier> <title> [--workout] [--ends <YYYY-MM-DDTHH:MM[:SS]>]\n"
                 "       corvel-healthctl add-badge <identifier> [<model-file>]\n"
                 "       corvel-healthctl coach request|dismiss|achievement-definition|complication ...\n"
                 "       corvel-healthctl sedentary <type>|hide|responses ...\n");
    return 2;
}

// Set while nothing has been written yet: a stop then ends the tool at once.
std::atomic<bool> gWaiting{false};

bool storeIsShut() {
    namespace ks = platform::keystore;
    return ks::protectionAllows(ks::currentProtectionState(), health::kDatabaseProtectionClass, false) != 0;
}

// The store opens only once the device has been unlocked since boot: the
// seeding at boot waits for the key store's first-unlock notification.
// False when it cannot be heard.
bool waitForFirstUnlock() {
    if (!storeIsShut()) return true;
    struct Posted {
        std::mutex mutex;
        std::condition_variable cv;
        bool posted = false;
    };
    auto posted = std::make_shared<Posted>();
    int token = 0;
    // The state is read again after registering, so that no post is missed.
    if (platform::notify::registerDispatch(platform::keystore::kFirstUnlockNotification, &token,
                                           platform::dispatch::Queue::createSerial("com.ovrin.corvel-healthctl.unlock"),
                                           [posted](int) {
                                               std::lock_guard lock(posted->mutex);
                                               posted->posted = true;
                                               posted->cv.notify_all();
                                           }) != platform::notify::kStatusOK)
        return !storeIsShut();
    gWaiting = true;
    bool told = false;
    while (storeIsShut()) {
        if (!told) std::fprintf(stderr, "corvel-healthctl: waiting for the device's first unlock\n");
        told = true;
        std::unique_lock lock(posted->mutex);
        posted->cv.wait(lock, [&] { return posted->posted; });
        posted->posted = false;
    }
    gWaiting = false;
    platform::notify::cancel(token);
    return true;
}

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-healthctl: %s\n", error.localizedDescription().c_str());
    return 1;
}

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

std::optional<double> number(const std::string &text) { return platform::parseReal(text); }

// The days of the month in the Gregorian calendar: a day past them is no
// day, not one of the next month.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<double> timeOf(const std::string &text) {
    if (text == "now") return now();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    auto c = std::make_shared<platform::runtime::QFDateComponents>();
    if (std::sscanf(text.c_str(), "%d:%d%c", &h, &mi, &tail) == 2 && text.size() <= 5) {
        auto today = QFCalendar::currentCalendar()->componentsFromDate(std::make_shared<platform::runtime::QFDate>(now()));
        if (!today) return std::nullopt;
        y = static_cast<int>(today->year());
        mo = static_cast<int>(today->month());
        d = static_cast<int>(today->day());
    } else {
        int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail);
        if (n != 5 && n != 6) return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        return std::nullopt;
    c->setYear(y);
    c->setMonth(mo);
    c->setDay(d);
    c->setHour(h);
    c->setMinute(mi);
    c->setSecond(s);
    auto date = std::dynamic_pointer_cast<platform::runtime::QFDate>(QFCalendar::currentCalendar()->dateFromComponents(c));
    if (!date) return std::nullopt;
    return date->timeIntervalSinceReferenceDate();
}

platform::Value valueOf(const std::string &text) {
    if (text == "true") return true;
    if (text == "false") return false;
    // A whole number past 64 bits is still a number: the real nearest it, not the largest integer.
    if (auto i = platform::parseInteger(text)) return *i;
    if (auto d = number(text)) return *d;
    return text;
}

// Everything goes through the record reader, so the tool checks what a file would.
int importValue(const platform::Value &records) {
    platform::Error error;
    auto r = health::recordsFromValue(records, &error);
    if (!r || !health::importRecords(std::move(*r), &error)) return failed(error);
    return 0;
}

platform::Value dateValue(double t) { return platform::Value::Date{t}; }

int summary(double date) {
    // The summary's own reads give 0 where the store fails: a store that
    // cannot be read is said so, never shown as a day without activity.
    platform::Error unreadable;
    health::countOfSamples(QFCalendar::startOfDay(date), QFCalendar::startOfDayByAddingDays(1, date), &unreadable);
    if (!unreadable.domain().empty()) return failed(unreadable);
    auto store = std::make_shared<health::VKHealthStore>();
    auto s = store->_activitySummaryForDate(date);
    auto in = [](const std::shared_ptr<health::VKQuantity> &q, const std::shared_ptr<health::VKUnit> &u) {
        return health::valueIn(q, u);
    };
    using health::VKUnit;
    platform::Value::Dictionary d;
    d["day"] = s->_activitySummaryIndex();
    d["activeEnergyBurned"] = in(s->activeEnergyBurned(), VKUnit::kilocalorieUnit());
    d["activeEnergyBurnedGoal"] = in(s->activeEnergyBurnedGoal(), VKUnit::kilocalorieUnit());
    d["exerciseTime"] = in(s->ovrinExerciseTime(), VKUnit::minuteUnit());
    d["exerciseTimeGoal"] = in(s->ovrinExerciseTimeGoal(), VKUnit::minuteUnit());
    d["standHours"] = in(s->ovrinStandHours(), VKUnit::countUnit());
    d["standHoursGoal"] = in(s->ovrinStandHoursGoal(), VKUnit::countUnit());
    d["stepCount"] = in(s->stepCount(), VKUnit::countUnit());
    d["pushCount"] = in(s->_pushCount(), VKUnit::countUnit());
    d["flightsClimbed"] = in(s->_flightsClimbed(), VKUnit::countUnit());
    d["distanceWalkingRunning"] = in(s->distanceWalkingRunning(), VKUnit::meterUnit());
    d["workouts"] = static_cast<int64_t>(
        store->_workoutsFromTo(s->_dayStart(), QFCalendar::startOfDayByAddingDays(1, s->_dayStart())).size());
    platform::Error error;
    auto xml = platform::plist::serialize(platform::Value(d), platform::plist::Format::Xml, &error);
    if (!xml) return failed(error);
    std::fwrite(xml->data(), 1, xml->size(), stdout);
    return 0;
}

}  // namespace

int coach(const std::vector<std::string> &args);

int main(int argc, char **argv) {
    // Stopped while it writes (the running system's Ctrl-C reaches the seeding
    // at boot), the tool finishes the one write it is in and ends normally:
    // nothing is left half-written and nothing ends by a signal.
    struct sigaction finish {};
    finish.sa_handler = [](int) {
        if (gWaiting) ::_exit(0);
    };
    finish.sa_flags = SA_RESTART;
    sigemptyset(&finish.sa_mask);
    sigaction(SIGINT, &finish, nullptr);
    sigaction(SIGTERM, &finish, nullptr);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const std::string &op = a[0];
    platform::Error error;

    if (op == "coach") return coach(std::vector<std::string>(a.begin() + 1, a.end()));
    if (op == "sedentary") return coach(a);
    if ((op == "seed-sample-day" || op == "seed-sample-week") && (a.size() == 1 || (a.size() == 2 && a[1] == "--if-day-empty"))) {
        if (!waitForFirstUnlock()) {
            std::fprintf(stderr, "corvel-healthctl: the health store stays shut until the first unlock\n");
            return 1;
        }
        double today = QFCalendar::startOfDay(now());
        if (op == "seed-sample-week")
            return health::seedSampleWeek(today, a.size() == 2, &error) &&
                           platform::activitysharing::seedSampleFriends(QFCalendar::dayIndex(today), a.size() == 2, &error)
                       ? 0
                       : failed(error);
        if (a.size() == 2 && health::countOfSamples(today, QFCalendar::startOfDayByAddingDays(1, today), &error) > 0)
            return 0;
        bool seeded = health::seedSampleDay(today, &error);
        return seeded ? 0 : failed(error);
    }
    if (op == "add-sample" && a.size() >= 3 && a.size() <= 5) {
        auto start = a.size() > 3 ? timeOf(a[3]) : std::optional<double>(now());
        auto end = a.size() > 4 ? timeOf(a[4]) : start;
        auto value = number(a[2]);
        if (!start || !end || !value) return usage();
        platform::Value::Dictionary sample{{"type", a[1]}, {"start", dateValue(*start)}, {"end", dateValue(*end)},
                                           {"value", *value}};
        return importValue(platform::Value::Dictionary{{"samples", platform::Value::Array{sample}}});
    }
    if (op == "add-workout" && a.size() >= 4 && a.size() <= 6) {
        auto type = number(a[1]);
        auto start = timeOf(a[2]), end = timeOf(a[3]);
        // A type is a whole number a 64-bit integer holds; a larger one cannot be converted.
        if (!type || !start || !end || *type != std::floor(*type) || !(std::fabs(*type) < 0x1p63)) return usage();
        platform::Value::Dictionary w{{"activityType", static_cast<int64_t>(*type)},
                                      {"start", dateValue(*start)},
                                      {"end", dateValue(*end)}};
        if (a.size() > 4) {
            auto kcal = number(a[4]);
            if (!kcal) return usage();
            w["energyBurned"] = *kcal;
        }
        if (a.size() > 5) {
            auto metres = number(a[5]);
            if (!metres) return usage();
            w["distance"] = *metres;
        }
        return importValue(platform::Value::Dictionary{{"workouts", platform::Value::Array{w}}});
    }
    if (op == "add-definition" && a.size() >= 3) {
        // The end is the challenge's wall-clock end, kept as UTC.
        health::VKAchievementDefinition d{a[1], a[2], false, std::nullopt};
        for (size_t i = 3; i < a.size(); ++i) {
            if (a[i] == "--workout") d.workout = true;
            else if (a[i] == "--ends" && i + 1 < a.size()) {
                int y = 0, mo = 0, day = 0, h = 0, mi = 0, sec = 0;
                char tail = 0;
                const int n = std::sscanf(a[++i].c_str(), "%d-%d-%dT%d:%d:%d%c", &y, &mo, &day, &h, &mi, &sec, &tail);
                if ((n != 5 && n != 6) || y < 1 || y > 9999 || mo < 1 || mo > 12 || day < 1 ||
                    day > daysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59)
                    return usage();
                struct tm fields {};
                fields.tm_year = y - 1900;
                fields.tm_mon = mo - 1;
                fields.tm_mday = day;
                fields.tm_hour = h;
                fields.tm_min = mi;
                fields.tm_sec = sec;
                d.availableEndDate = static_cast<double>(timegm(&fields)) - 978307200.0;
            } else {
                return usage();
            }
        }
        return health::VKAchievementDefinitionLoader::sharedInstance().addDefinition(d, &error) ? 0 : failed(error);
    }
    if (op == "add-badge" && (a.size() == 2 || a.size() == 3)) {
        platform::Bytes model{'b', 'a', 'd', 'g', 'e'};
        if (a.size() == 3) {
            const auto bytes = platform::paths::readFileWhole(a[2]);
            if (!bytes)
                return failed(platform::Error::make("com.ovrin.corvel-healthctl", 1,
                                                    "cannot read " + a[2] + ": " + std::strerror(errno)));
            model.assign(bytes->begin(), bytes->end());
        }
        return health::VKAchievementBadgeCache::addBadgeModelForDefinitionIdentifier(a[1], model, &error) ? 0
                                                                                                          : failed(error);
    }
    if (op == "import" && a.size() == 2) {
        auto file = platform::plist::readFile(a[1], &error);
        if (!file) return failed(error);
        return importValue(*file);
    }
    if (op == "import-sharing" && a.size() == 2) {
        auto file = platform::plist::readFile(a[1], &error);
        if (!file) return failed(error);
        return platform::activitysharing::importSharing(*file, &error) ? 0 : failed(error);
    }
    if (op == "sharing-account" && a.size() == 2 && (a[1] == "active" || a[1] == "inactive"))
        return platform::activitysharing::setAccountActive(a[1] == "active", &error) ? 0 : failed(error);
    if (op == "set-goal" && (a.size() == 3 || a.size() == 4)) {
        auto value = number(a[2]);
        if (!value) return usage();
        platform::Value day = a.size() == 4 ? platform::Value(a[3]) : platform::Value(QFCalendar::dayIndex(now()));
        platform::Value::Dictionary g{{"type", a[1]}, {"day", day}, {"value", *value}};
        return importValue(platform::Value::Dictionary{{"goals", platform::Value::Array{g}}});
    }
    if (op == "clear-goal" && a.size() == 2) {
        std::string type = health::goalTypeForName(a[1]);
        if (type.empty()) return usage();
        return health::clearGoals(type, &error) ? 0 : failed(error);
    }
    if ((op == "set-characteristic" || op == "set-setting") && a.size() == 3) {
        platform::Value::Dictionary one{{a[1], valueOf(a[2])}};
        return importValue(
            platform::Value::Dictionary{{op == "set-setting" ? "settings" : "characteristics", platform::Value(one)}});
    }
    if (op == "move-day" && a.size() == 2) {
        auto days = number(a[1]);
        if (!days || *days != std::floor(*days) || std::fabs(*days) > 100000) return usage();
        return health::moveDays(static_cast<int64_t>(*days), &error) ? 0 : failed(error);
    }
    if (op == "summary" && a.size() <= 2) {
        double date = now();
        if (a.size() == 2) {
            auto day = timeOf(a[1] + "T12:00");
            if (!day) return usage();
            date = *day;
        }
        return summary(date);
    }
    return usage();
}
