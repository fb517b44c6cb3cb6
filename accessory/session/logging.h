#pragma once
// The daemon's structured log: per-feature categories, each with three extra
// handles (verbose, development, function trace) that preferences switch on,
// and the line shapes every structured line shares:
//
//   "[#<category>] (<tags>) <text>"                       ordinary
//   "[#<category>] (<tags>) [<file>:<function>:<line>] **ERROR** <text>"
//   "[#<category>] (<tags>) <WARNING> <text>"
//   "[#<category>] (<tags>) [FUNCTION TRACE] Entering function... <function>"
//
// Tags are colour tags such as "#red" or "#bold #green". Ordinary, error and
// warning lines of every category go to the daemon's default log; verbose,
// development and trace lines go to the category's own handle and only while
// it is on. "Core" has no extra handles.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace accessory {

enum Acp2LogCategory : int {
    kAcp2LogCategoryCore = 0,
    kAcp2LogCategoryAccAuthentication,
    kAcp2LogCategoryAccIdentification,
    kAcp2LogCategoryAppLaunch,
    kAcp2LogCategoryHelptap,
    kAcp2LogCategoryBluetoothConnection,
    kAcp2LogCategoryOOBBTPairing,
    kAcp2LogCategoryCommunications,
    kAcp2LogCategoryDevAuthentication,
    kAcp2LogCategoryDevNotifications,
    kAcp2LogCategoryEAProtocol,
    kAcp2LogCategoryHID,
    kAcp2LogCategoryLocation,
    kAcp2LogCategoryMediaLibrary,
    kAcp2LogCategoryNowPlaying,
    kAcp2LogCategoryPower,
    kAcp2LogCategoryUSBDevModeAudio,
    kAcp2LogCategoryVehicleStatus,
    kAcp2LogCategoryNarrio,
    kAcp2LogCategoryWiFiInfo,
    kAcp2LogCategoryCount,
};

enum class Acp2LogHandleKind : int { Verbose = 0, Development = 1, FunctionTrace = 2 };

// "Core", "AccAuthentication", …; "Core" for an index out of range.
const char *Acp2LogCategoryName(int category);

// The daemon's default log (the process identifier as subsystem).
const platform::log::Handle &Acp2DefaultLog();

// The extra handle when it exists and is switched on, else null.
const platform::log::Handle *Acp2LogCategoryHandle(int category, Acp2LogHandleKind kind);

// Switches one extra handle (categories 1 to 19).
void Acp2LogSetCategoryHandleEnabled(int category, Acp2LogHandleKind kind, bool on);

// Creates the handles, loads the category preferences and reloads them on
// "com.ovrin.accylinkd.LoggingPreferencesChangedNotification". Run by main
// first; later calls do nothing.
void Acp2LoggingSetUpCategories();
// Reads "LoggingOverride" and "<category>Logging" from the daemon's domain
// and switches the handles (1 verbose, 2 also development, 3 also trace).
void Acp2LoggingLoadCategoryPreferences();

// Where a line was written: file, function and line of the caller.
struct Acp2LogSite {
    const char *file;
    const char *function;
    int line;
};

// A format string that remembers where it was written (for error lines).
struct Acp2LogFormat {
    std::string_view text;
    Acp2LogSite where;
    template <class S>
        requires std::convertible_to<const S &, std::string_view>
    Acp2LogFormat(const S &s,  // NOLINT(google-explicit-constructor)
                  const char *file = __builtin_FILE(), const char *function = __builtin_FUNCTION(),
                  int line = __builtin_LINE())
        : text(s), where{file, function, line} {}
};

namespace detail {
std::string acp2LogPrefix(int category, std::string_view tags);
std::string acp2ErrorPrefix(int category, std::string_view tags, const Acp2LogSite &where);
}  // namespace detail

template <class... A>
void Acp2Log(int category, std::string_view tags, std::string_view fmt, const A &...args) {
    Acp2DefaultLog().write(platform::log::Level::Default,
                           detail::acp2LogPrefix(category, tags) + platform::format(fmt, args...));
}

template <class... A>
void Acp2LogError(int category, std::string_view tags, Acp2LogFormat fmt, const A &...args) {
    Acp2DefaultLog().write(platform::log::Level::Error, detail::acp2ErrorPrefix(category, tags, fmt.where) +
                                                           platform::format(fmt.text, args...));
}

template <class... A>
void Acp2LogWarning(int category, std::string_view tags, std::string_view fmt, const A &...args) {
    Acp2DefaultLog().write(platform::log::Level::Default,
                           detail::acp2LogPrefix(category, tags) + "<WARNING> " + platform::format(fmt, args...));
}

// A line of one of the extra handles; nothing is formatted while it is off.
template <class... A>
void Acp2LogTo(int category, Acp2LogHandleKind kind, std::string_view tags, std::string_view fmt,
               const A &...args) {
    if (const platform::log::Handle *h = Acp2LogCategoryHandle(category, kind))
        h->write(platform::log::Level::Default, detail::acp2LogPrefix(category, tags) + platform::format(fmt, args...));
}

void Acp2LogFunctionTrace(int category, const char *function = __builtin_FUNCTION());

// The message layer's own lines ("Core", default log).
template <class... A>
void Acp2CoreLog(platform::log::Level level, std::string_view fmt, const A &...args) {
    Acp2DefaultLog().write(level, detail::acp2LogPrefix(kAcp2LogCategoryCore,
                                                        level >= platform::log::Level::Error ? "#red" : "#green") +
                                      platform::format(fmt, args...));
}

}  // namespace accessory
