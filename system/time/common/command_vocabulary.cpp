/*
 * Translates command and source names to fixed numbers and back. A name's index in its array is
 * its number: going from name to number uses a map built from the array on first use, and going
 * back indexes the array after a range check. Unknown input in either direction ends at the
 * array's last entry.
 */
#include "system/time/common/command_vocabulary.h"

#include <array>
#include <map>

#include "platform/log/log.h"

namespace sys {
namespace {

// The order is the numbering, so an insertion renumbers what follows. "TMUnknown" must stay last,
// at 27, to agree with kTMCmdUnknown. The size is written out: with too few names the array would
// still compile, with null pointers at its end.
constexpr std::array<const char *, 28> kCommands = {
    "TMSetSourceTime",       "TMSetSourceAvailable",         "TMSetSourceUnavailable",
    "TMSetSourceTimeZone",   "TMSetAutomaticTimeEnabled",    "TMIsAutomaticTimeEnabled",
    "TMSetAutomaticTimeZoneEnabled", "TMIsAutomaticTimeZoneEnabled", "TMIsTimeZoneConfirmed",
    "TMConfirmTimeZone",     "TMGetReferenceTime",           "TMSetReferenceUnreliable",
    "TMIsLocationTimeZoneActive", "TMIsBBTimeActive",        "TMProvideBBTime",
    "TMReceiveNtpPacket",    "TMSetupTime",                  "TMSetupTimeZone",
    "TMProvideNetworkTimeZone", "TMAirplaneModeChanged",     "TMResetTimeZone",
    "TMPowerOn",             "TMSetSimulatedMcc",            "TMSystemWillWake",
    "TMGetReferenceSource",  "TMGetSystemSource",            "TMResetToFirstLaunch",
    "TMUnknown",
};

// "Unknown" at 23 has to match kTMSrcUnknown. "TimeSourceUnknown" at 17 is an ordinary entry, not
// the fallback.
constexpr std::array<const char *, 24> kSources = {
    "NITZ",
    "CDMA",
    "GPS",
    "LocationServer",
    "HarvestServer",
    "NTP",
    "NTPLowConfidence",
    "NTPPacket",
    "MobileHostgate",
    "MelistoStoreServer",
    "Location",
    "Computed",
    "LocationAndNetwork",
    "TimeSourceGnssValidPos",
    "TimeSourceGnss",
    "TimeSourceBBTimeTransfer",
    "TimeSourceBBTimeTagging",
    "TimeSourceUnknown",
    "TMLSSourceComputed",
    "TMLSSourceUser",
    "TMLSSourceDevice",
    "FilesystemTimestamp",
    "BeamletSendingDeviceTime",
    "Unknown",
};

// The static table belongs to the instantiation, that is to N and not to the argument: sizes 28
// and 24 get separate tables, while two lists of equal length would share the first one's.
template <size_t N>
const std::map<std::string, int64_t, std::less<>> &codes(const std::array<const char *, N> &names) {
    static const auto *table = [&] {
        // Never freed, so the returned reference stays valid during static destruction.
        // std::less<> lets find take a string_view without building a string.
        auto *m = new std::map<std::string, int64_t, std::less<>>;
        for (size_t i = 0; i < N; ++i) (*m)[names[i]] = static_cast<int64_t>(i);
        return m;
    }();
    return *table;
}

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.clocksyncd", "default");
    return h;
}

}  // namespace

int64_t TMCommonCommandCode(std::string_view name) {
    const auto &table = codes(kCommands);
    auto it = table.find(name);
    return it == table.end() ? kTMCmdUnknown : it->second;
}

std::string TMCommonCommandName(int64_t code) {
    // The check comes before the cast, which would turn -1 into a huge index. Codes -1 and 28 are
    // logged; 27 gives the same name without a log line.
    if (code < 0 || code >= static_cast<int64_t>(kCommands.size())) {
        logger().error("Converting from unknown TMCmd: %lld", static_cast<long long>(code));
        return "TMUnknown";
    }
    return kCommands[static_cast<size_t>(code)];
}

int64_t TMCommonSourceCode(std::string_view name) {
    const auto &table = codes(kSources);
    auto it = table.find(name);
    return it == table.end() ? kTMSrcUnknown : it->second;
}

std::string TMCommonSourceName(int64_t code) {
    if (code < 0 || code >= static_cast<int64_t>(kSources.size())) {
        logger().error("Converting from unknown TMSrc: %lld", static_cast<long long>(code));
        return "Unknown";
    }
    return kSources[static_cast<size_t>(code)];
}

}  // namespace sys
