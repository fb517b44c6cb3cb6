#pragma once
// callrelayd's telephony utilities: the process name, call disconnect
// reasons, array filters, device-facts answers and small helpers.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telephony {

// The string's upper-case form in the current locale; the call-service
// names have upper-case forms of their own (none here while no string table
// gives them).
std::string tph_localizedUppercaseString(const std::string &text);

// Runs the block on the main thread when its run loop is next idle: one
// block per idle moment, oldest first, through the idle notification
// "TPHIdleNotification" on the main run loop's notification queue.
void performBlockAtIdle(std::function<void()> block);
void TPHRequestIdleTimeNotification();
size_t TPHPendingIdleBlockCount();

// Runs the action once, a delay after the last of calls under one key.
class TPHDebouncer {
  public:
    void tph_debounce(const std::string &key, double delaySeconds, std::function<void()> action);

  private:
    std::mutex mutex_;
    std::map<std::string, uint64_t> generations_;
};

// Records the last path component of the program's first argument.
void TPHSetProcessName(const char *argument0);
std::string TPHProcessName();

std::string TPHDisconnectReasonText(uint32_t reason);

bool TPHDeviceFactsIsInternalInstall();
bool TPHDeviceFactsHasBaseband();
std::string TPHWirelessName(const std::string &name);
std::string TPHStringWithBuildVersion(const std::string &text);
// Decided once: the preference "ExperimentGroup" of "com.ovrin.da" is
// "Roamwise" and the device is an internal install.
bool TPHIsRoamwiseInternal();
// 1401 in a locale of the country "us" (any case), else 1402.
int TPHLocaleCountryNumber();
int TPHFixedNumber();
bool TPHAlwaysFalse();
// Machine time is in nanoseconds here (a time base of 1/1).
double TPHSecondsFromMachTime(uint64_t interval);
// At once on the main thread, else queued on the main queue.
void TPHPerformOnMainThread(std::function<void()> block);

// The array filters: max: keeps the element for which better(element,
// current) last answered true, starting from the first.
template <class T>
std::optional<T> TPHArrayMax(const std::vector<T> &array, const std::function<bool(const T &, const T &)> &better) {
    if (array.empty()) return std::nullopt;
    T current = array.front();
    for (const T &e : array)
        if (better(e, current)) current = e;
    return current;
}

template <class T>
std::vector<T> TPHArrayObjectsPassingTest(const std::vector<T> &array, const std::function<bool(const T &)> &test) {
    std::vector<T> out;
    for (const T &e : array)
        if (test(e)) out.push_back(e);
    return out;
}

template <class T>
std::optional<T> TPHArrayFirstObjectPassingTest(const std::vector<T> &array, const std::function<bool(const T &)> &test) {
    for (const T &e : array)
        if (test(e)) return e;
    return std::nullopt;
}

template <class T>
bool TPHArrayHasObjectPassingTest(const std::vector<T> &array, const std::function<bool(const T &)> &test) {
    return TPHArrayFirstObjectPassingTest(array, test).has_value();
}

template <class R, class T>
std::vector<R> TPHArrayMap(const std::vector<T> &array, const std::function<R(const T &)> &map) {
    std::vector<R> out;
    out.reserve(array.size());
    for (const T &e : array) out.push_back(map(e));
    return out;
}

}  // namespace telephony
