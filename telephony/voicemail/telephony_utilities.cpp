#include "telephony/voicemail/telephony_utilities.h"

#include <cstring>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"

namespace telephony {

namespace {

std::mutex nameMutex;
std::string &processName() {
    static std::string name;
    return name;
}

}  // namespace

void TPHSetProcessName(const char *argument0) {
    if (!argument0) return;
    const char *slash = std::strrchr(argument0, '/');
    std::lock_guard lock(nameMutex);
    processName() = slash ? slash + 1 : argument0;
}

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
    if (reason < sizeof(kTexts) / sizeof(kTexts[0]) && kTexts[reason]) return kTexts[reason];
    return "unknown reason";
}

bool TPHDeviceFactsIsInternalInstall() {
    return platform::devicefacts::boolAnswer("ovrin-internal-install").value_or(false);
}

bool TPHDeviceFactsHasBaseband() {
    static const bool answer = platform::devicefacts::boolAnswer("HasBaseband").value_or(false);
    return answer;
}

std::string TPHWirelessName(const std::string &name) {
    return name + (platform::devicefacts::boolAnswer("wapi").value_or(false) ? "_WLAN" : "_WIFI");
}

std::string TPHStringWithBuildVersion(const std::string &text) {
    return text + "." + platform::devicefacts::stringAnswer("BuildVersion").value_or("unknown") + ".";
}

int TPHFixedNumber() { return 1413; }

bool TPHAlwaysFalse() { return false; }

double TPHSecondsFromMachTime(uint64_t interval) { return static_cast<double>(interval) / 1e9; }

void TPHPerformOnMainThread(std::function<void()> block) {
    auto main = platform::dispatch::Queue::main();
    if (main->isCurrent())
        block();
    else
        main->async(std::move(block));
}

}  // namespace telephony
