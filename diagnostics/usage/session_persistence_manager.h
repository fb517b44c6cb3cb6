#pragma once
// The session store: the bundle file (one line of JSON per session record,
// recordArray's form) and the event file (one line "key word duration
// endtime" per event), appended to under the mobile user's Tallystore
// folder, and the key counter every record's key is drawn from. Files are
// opened without following links and made owner-only when new. Used only on
// the listener's session queue.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr const char *kSessionEventsPath = "/var/mobile/Library/Tallystore/session_events.log";
inline constexpr const char *kSessionBundlesPath = "/var/mobile/Library/Tallystore/session_bundles.log";

class ADSessionPersistenceManager {
  public:
    // The next key; the first is 1.
    static uint32_t uniqueKey();
    // Starts the keys again (the store was emptied).
    static void resetKeys();

    // Removes the event file, and with bundles the bundle file too (the
    // keys then start again).
    static void truncateEventLogWithBundleLog(bool bundles);
    // Each line with its line end, until the block sets stop.
    using LineBlock = std::function<void(std::string_view line, bool *stop)>;
    static void readEventEntriesUsingBlock(const LineBlock &block);
    static void readBundleEntriesUsingBlock(const LineBlock &block);
    // The bytes as given (the caller ends the line).
    static void saveEventRecord(std::string_view data);
    // The bytes and a line feed.
    static void saveBundleRecord(std::string_view data);
};

}  // namespace diagnostics
