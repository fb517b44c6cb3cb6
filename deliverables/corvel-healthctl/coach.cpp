// corvel-healthctl coach: the coach's side of the activity coaching service
// (platform/health/coaching.h), for tests and by hand.
//
//   coach request <submanager> [<goal types, e.g. 1,2>] [--forced] [--wheelchair]
//                 [--experiment NAME] [--uuid UUID] [--wait SECONDS]
//                 [--event morning|evening|almost] [--typical VALUE]
//                 [--first-glance TYPE] [--weekly-summary] [--recommended-goal VALUE]
//                 [--achievement IDENTIFIER [--value VALUE]]
//         sends one coaching alert request (with a progress event and the
//         typical day's value, a first glance's type, this week's summary
//         from the store, an award earned now) and prints its response once it
//         comes back (exit 3 when none comes within the wait, default 30 s)
//   coach dismiss <record ID> <subsection ID> [<action type>]
//   coach achievement-definition <identifier>
//   coach complication        ON or OFF: the activity complication on the face
//   sedentary <type> [--active N] [--total N] [--wheelchair] [--timeout SECONDS]
//                   [--experiment NAME]
//         the sedentary timer's stand reminder (type 1 stand, 2 active
//         stand, 3 stand hour won; time-out 540 s ahead unless given),
//         handed to the stand-reminder observers; prints how many took it
//   sedentary hide            takes the stand reminder away
//   sedentary responses       the stand reminders' responses, newest last:
//                             type, reason (102: held back under do not
//                             disturb), dwell time

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/dispatch/clock.h"
#include "platform/archive/keyed_archive.h"
#include "platform/health/achievements.h"
#include "platform/health/coaching.h"
#include "platform/health/fitness_week.h"
#include "platform/runtime/boxes.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace health = platform::health;
using platform::Value;

namespace {

// A whole decimal number; none past 64 bits (bad use, not the largest one).
std::optional<int64_t> integer(const std::string &text) { return platform::parseInteger(text); }

// A number of seconds as typed: not "abc" as 0, "5s" as 5, nor "nan".
std::optional<double> seconds(const std::string &text) { return platform::parseReal(text); }

int coachUsage() {
    std::fprintf(stderr,
                 "usage: corvel-healthctl coach request <submanager> [<goal types>] [--forced] [--wheelchair]\n"
                 "                          [--experiment NAME] [--uuid UUID] [--wait SECONDS]\n"
                 "                          [--event morning|evening|almost] [--typical VALUE]\n"
                 "                          [--first-glance TYPE] [--weekly-summary] [--recommended-goal VALUE]\n"
                 "                          [--achievement IDENTIFIER [--value VALUE]]\n"
                 "       corvel-healthctl coach dismiss <record ID> <subsection ID> [<action type>]\n"
                 "       corvel-healthctl coach achievement-definition <identifier>\n"
                 "       corvel-healthctl coach complication\n"
                 "       corvel-healthctl sedentary <1|2|3> [--active N] [--total N] [--wheelchair]\n"
                 "                          [--timeout SECONDS] [--experiment NAME]\n"
                 "       corvel-healthctl sedentary hide|responses\n");
    return 2;
}

// A runtime value of the health frameworks as a property-list value.
Value plainValue(const platform::runtime::Id &object) {
    namespace rt = platform::runtime;
    if (auto n = rt::cast<rt::QFNumber>(object)) {
        if (n->isBool()) return Value(n->boolValue());
        if (n->isReal()) return Value(n->doubleValue());
        return Value(n->integerValue());
    }
    if (auto s = rt::cast<rt::QFString>(object)) return Value(s->string());
    if (auto a = rt::cast<rt::QFArray>(object)) {
        Value::Array out;
        for (const auto &item : a->objects()) out.push_back(plainValue(item));
        return Value(std::move(out));
    }
    if (auto d = rt::cast<rt::QFDictionary>(object)) {
        Value out = Value::dictionary();
        for (const auto &[key, item] : d->entries()) out.set(key, plainValue(item));
        return out;
    }
    return Value(std::string());
}

struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<health::VKCoachingAlertResponse> response;
};

std::string dateText(const std::optional<Value::Date> &d) {
    if (!d) return "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", d->secondsSinceReference);
    return buf;
}

std::string goalTypesText(const Value &userInfo) {
    const Value *types = userInfo.get(health::VKCoachingResponseGoalTypesKey);
    if (!types || !types->asArray()) return "none";
    std::string out;
    for (const Value &t : *types->asArray()) {
        if (!out.empty()) out += ",";
        out += t.asUInt() ? std::to_string(*t.asUInt()) : t.asInt() ? std::to_string(*t.asInt()) : "?";
    }
    return out;
}

// One request and its reply; null (with the reason printed) when refused.
std::optional<Value> ask(const std::shared_ptr<platform::ipc::Connection> &c, const Value &m) {
    Value reply = c->sendWithReplySync(m, std::chrono::seconds(15));
    const Value *result = reply.get("result");
    if (platform::ipc::isErrorEvent(reply) || !result || !result->boolValue()) {
        const Value *reason = reply.get("reason");
        std::fprintf(stderr, "corvel-healthctl: the coaching service refused: %s\n",
                     reason && reason->asString() ? reason->asString()->c_str()
                                                  : platform::ipc::errorDescription(reply).c_str());
        return std::nullopt;
    }
    return reply;
}

}  // namespace

int coach(const std::vector<std::string> &a) {
    if (a.empty()) return coachUsage();
    auto answers = std::make_shared<Answers>();
    auto c = platform::ipc::Connection::createForService(health::kCoachingServiceName, nullptr);
    if (!c) return 1;
    c->setEventHandler([answers](const Value &event) {
        const Value *type = event.get("requestType");
        if (!type || !type->asString() || *type->asString() != "coachingResponse") return;
        const Value *r = event.get("response");
        auto response = r ? health::VKCoachingAlertResponse::decode(*r) : std::nullopt;
        if (!response) return;
        std::lock_guard lock(answers->mutex);
        answers->response = *response;
        answers->changed.notify_all();
    });
    c->activate();
    Value m = Value::dictionary();
    const std::string &op = a[0];
    int status = 0;
    if (op == "request" && a.size() >= 2) {
        health::VKCoachingAlertRequest r;
        r.UUID = Value::Uuid::random().string();
        r.submanagerIdentifier = a[1];
        double wait = 30;
        std::optional<std::string> award;
        std::optional<double> awardValue;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "--forced") r.forced = true;
            else if (a[i] == "--wheelchair") r.isWheelchairUser = true;
            else if (a[i] == "--experiment" && i + 1 < a.size()) r.experimentInstance = a[++i];
            else if (a[i] == "--uuid" && i + 1 < a.size() && Value::Uuid::fromString(a[i + 1]))
                r.UUID = Value::Uuid::fromString(a[++i])->string();
            else if (a[i] == "--wait" && i + 1 < a.size()) wait = seconds(a[++i]).value_or(0);
            else if (a[i] == "--event" && i + 1 < a.size()) {
                const std::string e = a[++i];
                const char *id = e == "morning"   ? health::VKCoachingProgressEventMorningUpdate
                                 : e == "evening" ? health::VKCoachingProgressEventEveningUpdate
                                 : e == "almost"  ? health::VKCoachingProgressEventAlmostThere
                                                  : nullptr;
                if (!id) return coachUsage();
                r.userInfo.set(health::VKCoachingProgressEventIdentifierKey, id);
            } else if ((a[i] == "--typical" || a[i] == "--recommended-goal" || a[i] == "--value") && i + 1 < a.size()) {
                const std::string key = a[i];
                const auto parsed = platform::parseReal(a[++i]);
                if (!parsed) return coachUsage();
                const double v = *parsed;
                if (key == "--typical") r.userInfo.set(health::VKCoachingTypicalValueKey, v);
                else if (key == "--recommended-goal") r.userInfo.set(health::VKCoachingWeeklySummaryRecommendedGoalKey, v);
                else awardValue = v;
            } else if (a[i] == "--first-glance" && i + 1 < a.size()) {
                const auto t = platform::parseInteger(a[++i], 0, 1000);
                if (!t) return coachUsage();
                r.userInfo.set(health::VKCoachingFirstGlanceTypeKey, *t);
            } else if (a[i] == "--weekly-summary") {
                r.userInfo.set(health::VKCoachingWeeklySummaryInfoKey,
                               plainValue(health::VKWeeklySummaryInfoForDate(platform::dispatch::currentDateSinceReferenceDate())));
            } else if (a[i] == "--achievement" && i + 1 < a.size()) {
                award = a[++i];
            }
            else if (!a[i].empty() && a[i][0] != '-') {
                Value::Array types;
                size_t at = 0;
                while (at <= a[i].size()) {
                    size_t comma = a[i].find(',', at);
                    if (comma == std::string::npos) comma = a[i].size();
                    const auto t = platform::parseUnsigned(std::string_view(a[i]).substr(at, comma - at));
                    if (!t) return coachUsage();
                    types.push_back(Value(*t));
                    at = comma + 1;
                }
                r.userInfo.set(health::VKCoachingGoalTypesKey, Value(std::move(types)));
            } else {
                return coachUsage();
            }
        }
        if (!(wait > 0 && wait < 3600)) return coachUsage();
        if (award) {
            auto achievement = health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
                *award, platform::dispatch::currentDateSinceReferenceDate(), awardValue, 0);
            auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(achievement);
            if (!bytes) return coachUsage();
            r.userInfo.set(health::VKCoachingAchievementKey, Value(*bytes));
        }
        m.set("requestType", "coachingRequests");
        m.set("requests", Value(Value::Array{r.encode()}));
        auto reply = ask(c, m);
        if (!reply) {
            c->cancel();
            return 1;
        }
        std::printf("sent %s to %lld observers\n", r.UUID.c_str(),
                    static_cast<long long>(reply->get("observers") ? reply->get("observers")->intValue() : 0));
        std::fflush(stdout);
        std::unique_lock lock(answers->mutex);
        if (!answers->changed.wait_for(lock, std::chrono::duration<double>(wait),
                                       [&] { return answers->response.has_value(); })) {
            std::printf("no response\n");
            status = 3;
        } else {
            const auto &resp = *answers->response;
            std::printf("response %s failed=%s doNotDisturb=%s start=%s end=%s goalTypes=%s actions=%zu\n",
                        resp.UUID.c_str(), resp.failed ? "YES" : "NO", resp.doNotDisturb ? "YES" : "NO",
                        dateText(resp.startDate).c_str(), dateText(resp.endDate).c_str(),
                        goalTypesText(resp.userInfo).c_str(), resp.actions.size());
        }
    } else if (op == "dismiss" && (a.size() == 3 || a.size() == 4)) {
        health::VKCoachingAlertDismissAction action;
        action.recordIdentifier = a[1];
        action.subsectionIdentifier = a[2];
        if (a.size() == 4) {
            auto type = integer(a[3]);
            if (!type) return coachUsage();
            action.actionType = *type;
        }
        m.set("requestType", "dismissAction");
        m.set("action", action.encode());
        status = ask(c, m) ? 0 : 1;
    } else if (op == "achievement-definition" && a.size() == 2) {
        m.set("requestType", "achievementDefinitionAlert");
        m.set("identifier", a[1]);
        status = ask(c, m) ? 0 : 1;
    } else if (op == "sedentary" && a.size() == 2 && a[1] == "hide") {
        m.set("requestType", "hideSedentaryAlert");
        status = ask(c, m) ? 0 : 1;
    } else if (op == "sedentary" && a.size() == 2 && a[1] == "responses") {
        m.set("requestType", "sedentaryResponses");
        auto reply = ask(c, m);
        const Value *list = reply ? reply->get("responses") : nullptr;
        if (list && list->asArray())
            for (const Value &r : *list->asArray()) {
                auto response = health::VKCoachingAlertResponse::decode(r);
                if (!response) continue;
                const Value *type = response->userInfo.get("alertType");
                const bool acted = !response->actions.empty();
                std::printf("type %lld reason %lld dwell %.1f\n",
                            static_cast<long long>(type && type->asInt() ? *type->asInt() : 0),
                            static_cast<long long>(acted ? response->actions[0].dismissReason
                                                         : response->doNotDisturb ? 102 : 0),
                            acted ? response->actions[0].dwellTime : 0.0);
            }
        status = reply ? 0 : 1;
    } else if (op == "sedentary" && a.size() >= 2) {
        health::VKSedentaryAlertRequest r;
        // Only these have a reminder to show; another would put up a blank one.
        auto type = integer(a[1]);
        if (!type || *type < 1 || *type > 3) return coachUsage();
        r.alertType = *type;
        double timeout = 540;
        r.activeHourCount = 1;
        r.totalHourCount = 1;
        for (size_t i = 2; i < a.size(); ++i) {
            auto number = [&](int64_t &out) {
                if (i + 1 >= a.size()) return false;
                auto n = integer(a[++i]);
                if (n) out = *n;
                return n.has_value();
            };
            if (a[i] == "--wheelchair") r.wheelchairUser = true;
            else if (a[i] == "--active" && number(r.activeHourCount)) continue;
            else if (a[i] == "--total" && number(r.totalHourCount)) continue;
            else if (a[i] == "--experiment" && i + 1 < a.size()) r.experimentInstance = a[++i];
            else if (a[i] == "--timeout" && i + 1 < a.size() && seconds(a[i + 1])) timeout = *seconds(a[++i]);
            else return coachUsage();
        }
        r.timeoutDate = Value::Date{platform::dispatch::currentDateSinceReferenceDate() + timeout};
        m.set("requestType", "sedentaryAlert");
        m.set("alert", r.encode());
        auto reply = ask(c, m);
        const int64_t observers = reply && reply->get("observers") ? reply->get("observers")->intValue() : 0;
        if (reply && observers < 0) std::printf("fired the sedentary timer\n");
        else if (reply) std::printf("sent to %lld observers\n", static_cast<long long>(observers));
        status = reply ? 0 : 1;
    } else if (op == "complication" && a.size() == 1) {
        m.set("requestType", "fetchWellnessComplication");
        auto reply = ask(c, m);
        if (reply) std::printf("%s\n", reply->get("active") && reply->get("active")->boolValue() ? "ON" : "OFF");
        status = reply ? 0 : 1;
    } else {
        status = coachUsage();
    }
    c->cancel();
    return status;
}
