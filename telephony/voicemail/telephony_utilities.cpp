/*
 * Small helpers for the voicemail code: text, device facts, the process name, debouncing, and work
 * put off until the main thread is idle. Idle work goes round a loop: performBlockAtIdle queues a
 * block and asks for an idle notification, whose observer runs one block and asks again while more
 * are waiting. The block queue, the process name and the debouncer's counters are each guarded by
 * a mutex, and blocks and debounced actions are run with none of these held.
 */
#include "telephony/voicemail/telephony_utilities.h"

#include <cstring>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <deque>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/notification_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "telephony/voicemail/general_log.h"

namespace telephony {

namespace {

std::mutex nameMutex;
// Callers hold nameMutex for as long as they use the reference.
std::string &processName() {
    static std::string name;
    return name;
}

constexpr const char *kIdleNotification = "TPHIdleNotification";

// The mutex guards both other fields. Once set, observing stays true, so a single observer serves
// the whole process.
struct IdleBlocks {
    std::mutex mutex;
    std::deque<std::function<void()>> blocks;
    bool observing = false;
};

// Not freed, so a notification that arrives while the process is shutting down still finds it.
IdleBlocks &idleBlocks() {
    static IdleBlocks *blocks = new IdleBlocks();
    return *blocks;
}

// Runs one block per notification, which lets other main thread work in between. The block is
// copied and run outside the lock, so it may itself call performBlockAtIdle without a deadlock.
// New blocks go to the back, so the front is still the one just run when it is popped.
void idleTimeNotification() {
    const auto &log = tph_general_log();
    IdleBlocks &idle = idleBlocks();
    std::function<void()> block;
    {
        std::lock_guard lock(idle.mutex);
        log.notice("%s sIdleBlocks.count:%lu", "+[QFObject(TPHIdleTime) _TPHIdleTimeNotification:]", idle.blocks.size());
        if (idle.blocks.empty()) return;
        block = idle.blocks.front();
    }
    const auto start = std::chrono::steady_clock::now();
    block();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A block that takes 250 ms is reported, one that takes 100 ms or less is not.
    if (ms > 100) log.notice("******* %s BLOCKING MAIN THREAD: %f", "+[QFObject(TPHIdleTime) _TPHIdleTimeNotification:]", ms);
    bool more = false;
    {
        std::lock_guard lock(idle.mutex);
        idle.blocks.pop_front();
        more = !idle.blocks.empty();
    }
    if (more) TPHRequestIdleTimeNotification();
}

}  // namespace

// The case rules follow the current locale: in Turkish, i becomes a dotted capital İ. The result
// can be longer than the input, as ß becomes SS.
std::string tph_localizedUppercaseString(const std::string &text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toUpper(icu::Locale(platform::locale::currentLocaleIdentifier().c_str()));
    std::string out;
    u.toUTF8String(out);
    return out;
}

// An empty function is dropped, as calling it later would throw.
void performBlockAtIdle(std::function<void()> block) {
    tph_general_log().notice("%s", "+[QFObject(TPHIdleTime) performBlockAtIdle:]");
    if (!block) return;
    IdleBlocks &idle = idleBlocks();
    {
        std::lock_guard lock(idle.mutex);
        // Tested and set under the lock, so two threads cannot both register an observer and run
        // two blocks for one notification.
        if (!idle.observing) {
            idle.observing = true;
            platform::notify::Center::defaultCenter().addObserver(
                std::string(kIdleNotification), nullptr, nullptr,
                [](const platform::notify::Notification &) { idleTimeNotification(); }, &idle);
        }
        idle.blocks.push_back(std::move(block));
    }
    TPHRequestIdleTimeNotification();
}

void TPHRequestIdleTimeNotification() {
    tph_general_log().notice("%s", "+[QFObject(TPHIdleTime) TPHRequestIdleTimeNotification]");
    platform::dispatch::NotificationQueue::defaultQueue().enqueueNotificationPostingStyle(
        kIdleNotification, platform::dispatch::PostingStyle::WhenIdle,
        [] { platform::notify::Center::defaultCenter().post(kIdleNotification); });
}

// Includes a block that is running, as it leaves the queue after it returns.
size_t TPHPendingIdleBlockCount() {
    IdleBlocks &idle = idleBlocks();
    std::lock_guard lock(idle.mutex);
    return idle.blocks.size();
}

// Runs the last action given for a key once the calls pause. With a delay of 0.3 s and calls at 0
// and 0.1 s, they get generations 1 and 2; at 0.3 s the first finds 2 and gives up, at 0.4 s the
// second runs. Other keys are not affected.
void TPHDebouncer::tph_debounce(const std::string &key, double delaySeconds, std::function<void()> action) {
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = ++generations_[key];
    }
    const std::chrono::nanoseconds delay = platform::dispatch::waitOfSeconds(delaySeconds);
    // The closure keeps a plain this, so the debouncer has to outlive its pending delays.
    platform::dispatch::Queue::main()->after(delay, [this, key, generation, action] {
        {
            std::lock_guard lock(mutex_);
            if (generations_[key] != generation) return;  // a later call stands
        }
        action();
    });
}

// Worked out once, so a later change of the preference has no effect until the process restarts.
bool TPHIsRoamwiseInternal() {
    static const bool answer = [] {
        const platform::Value group = platform::prefs::copyValue("com.ovrin.da", "ExperimentGroup");
        return group.isString() && group.stringValue() == "Roamwise" && TPHDeviceFactsIsInternalInstall();
    }();
    return answer;
}

int TPHLocaleCountryNumber() {
    const platform::Value::Dictionary parts =
        platform::locale::componentsFromLocaleIdentifier(platform::locale::currentLocaleIdentifier());
    auto it = parts.find(platform::locale::kLocaleCountryCode);
    std::string country = it != parts.end() ? it->second.stringValue() : std::string();
    // Lowered so that US and us both match. A locale without a country leaves the text empty and
    // gets 1402.
    for (char &c : country) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return country == "us" ? 1401 : 1402;
}

// Keeps what follows the last slash: /usr/bin/tool becomes tool, and a name without a slash is
// taken whole. Null leaves the earlier name in place.
void TPHSetProcessName(const char *argument0) {
    if (!argument0) return;
    const char *slash = std::strrchr(argument0, '/');
    std::lock_guard lock(nameMutex);
    processName() = slash ? slash + 1 : argument0;
}

// Empty until TPHSetProcessName has been called. Returns a copy, so the caller needs no lock.
std::string TPHProcessName() {
    std::lock_guard lock(nameMutex);
    return processName();
}

std::string TPHDisconnectReasonText(uint32_t reason) {
    static const char *const kTexts[] = {
        "local disconnection",     "answered elsewhere",      "declined",
        "declined elsewhere",      "declined with text",      "declined or unanswered",
        "remote disconnect",       "handed-off",              "relay call failure",
        "no relay device available", "host device is busy",  "callhubd crashed",
        "relay device has relay disabled", "no network connection", "call dropped/failed",
        "remote busy",             "client device busy",      "dial attempt failed",
        "account unsupported",     "network unsupported",     nullptr,
        "filtered-out",            "call provider crashed",   "media failed to start",
        "avhostd crashed",
    };
    // The reason is the index into the table. Number 20 is a gap, and it and anything from 25 up
    // give the unknown text.
    if (reason < sizeof(kTexts) / sizeof(kTexts[0]) && kTexts[reason]) return kTexts[reason];
    return "unknown reason";
}

bool TPHDeviceFactsIsInternalInstall() {
    return platform::devicefacts::boolAnswer("ovrin-internal-install").value_or(false);
}

// Asked once and kept, unlike the internal install check, which asks again on each call. No answer
// counts as false in both.
bool TPHDeviceFactsHasBaseband() {
    static const bool answer = platform::devicefacts::boolAnswer("HasBaseband").value_or(false);
    return answer;
}

std::string TPHWirelessName(const std::string &name) {
    return name + (platform::devicefacts::boolAnswer("wapi").value_or(false) ? "_WLAN" : "_WIFI");
}

// With no build version, the text Hello becomes Hello.unknown. with the final full stop.
std::string TPHStringWithBuildVersion(const std::string &text) {
    return text + "." + platform::devicefacts::stringAnswer("BuildVersion").value_or("unknown") + ".";
}

int TPHFixedNumber() { return 1413; }

bool TPHAlwaysFalse() { return false; }

// Takes the interval as nanoseconds: 1500000000 gives 1.5.
double TPHSecondsFromMachTime(uint64_t interval) { return static_cast<double>(interval) / 1e9; }

// On the main thread the block has finished when this returns, ahead of work already queued there;
// from another thread it is queued and this returns at once.
void TPHPerformOnMainThread(std::function<void()> block) {
    auto main = platform::dispatch::Queue::main();
    if (main->isCurrent())
        block();
    else
        main->async(std::move(block));
}

}  // namespace telephony
