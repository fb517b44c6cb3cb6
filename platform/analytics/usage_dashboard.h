#pragma once
// The usage dashboard: small records a program reports about its own
// activity, each kept as one JSON object text in the analytics store (an
// event under kUsageDashboardEvent). Nothing flows back to the reporter.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::analytics {

inline constexpr const char *kUsageDashboardEvent = "com.ovrin.usage-dashboard";

class UsageDashboardClient {
  public:
    static std::shared_ptr<UsageDashboardClient> create();
    // Records are taken only once active.
    void activate();
    bool active() const { return active_; }
    // A dictionary of strings, numbers, booleans, dates (as their time since
    // 1970), arrays and dictionaries; other values are left out. False when
    // not active or the record is no dictionary.
    bool logJSON(const Value &record);
    // For a reporter that sends the same few records over and over: a
    // record's payload made once (none for what logJSON would not take),
    // then sent as logJSON sends the record.
    static std::optional<Bytes> preparedPayload(const Value &record);
    bool logPrepared(const Bytes &payload);

  private:
    bool active_ = false;
    // Reporters send the same few records again and again: the payload of
    // each recent text is serialized once.
    std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> payloads_;
    std::deque<std::string> payloadOrder_;  // oldest first
};

// The JSON text of a record as logJSON writes it; none for no dictionary.
std::optional<std::string> dashboardJSON(const Value &record);
// Every record written so far, in order, read back from their JSON.
std::vector<Value> dashboardRecords();

}  // namespace platform::analytics
