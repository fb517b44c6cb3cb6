#pragma once
// upgradeshiftd's preferences in "com.ovrin.migration", each read once per
// process.

namespace software {

inline constexpr const char *kDMPreferencesDomain = "com.ovrin.migration";

struct DMSettings {
    // Time-outs are armed unless "DMWatchdogPluginsAfterTimeout" is false.
    bool watchdogPluginsAfterTimeout = true;
    // "DMSuppressMigrationFailureAlert": true only when present and true.
    bool suppressMigrationFailureAlert = false;
    // "DMPluginAttemptCeiling": the longest any one attempt may take, in
    // seconds, also for entries without a time-out of their own.
    double pluginAttemptCeiling = 600;
    // "DMWindowTestSeconds": how long the window test's bar takes to fill,
    // in seconds; the full bar then stays for 3 s, or as long when shorter.
    double windowTestSeconds = 15;
    // "DMCompletionPauseSeconds": how long a finished run keeps its full
    // window after answering its clients, before the run ends, in seconds.
    double completionPauseSeconds = 3;

    static const DMSettings &shared();
    // Reads them again (tests).
    static void reload();
};

}  // namespace software
