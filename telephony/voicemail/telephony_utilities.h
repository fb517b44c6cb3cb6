#pragma once
// callrelayd's telephony utilities: the process name, call disconnect
// reasons, array filters, device-facts answers and small helpers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace telephony {

// Records the last path component of the program's first argument.
void TPHSetProcessName(const char *argument0);
std::string TPHProcessName();

std::string TPHDisconnectReasonText(uint32_t reason);

bool TPHDeviceFactsIsInternalInstall();
bool TPHDeviceFactsHasBaseband();
std::string TPHWirelessName(const std::string &name);
std::string TPHStringWithBuildVersion(const std::string &text);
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
