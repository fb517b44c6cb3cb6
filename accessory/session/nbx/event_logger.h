#pragma once
// ACPEventLogger: accessory attach, detach and information lines in the
// system log, under the event facility "ACP".

#include <string>
#include <string_view>

namespace accessory {

inline constexpr const char *kACPEventLogFacility = "ACP";
inline constexpr const char *kACPEventLogTypeKey = "AcpLoggerEventType";

enum ACPEventLogType : int {
    kACPEventLogTypeAttach = 0,
    kACPEventLogTypeDetach = 1,
    kACPEventLogTypeAccessoryInfo = 2,
};

class ACPEventLogger {
  public:
    // Appends "key = value;" to the line.
    static void AddToStrWithKeyAndValue(std::string &line, std::string_view key, std::string_view value);
    // Writes the line (as ASCII) at warning level, tagged with the record
    // type "AcpLoggerEventTypeAttach", "…Detach", "…AccessoryInfo" or
    // "…Unknown".
    static void LogMsgWithStr(int type, std::string_view line);

    static const char *eventTypeName(int type);
};

}  // namespace accessory
