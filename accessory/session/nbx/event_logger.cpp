#include "accessory/session/nbx/event_logger.h"

#include "platform/log/log.h"

namespace accessory {

void ACPEventLogger::AddToStrWithKeyAndValue(std::string &line, std::string_view key, std::string_view value) {
    line += platform::format("%s = %s;", key, value);
}

const char *ACPEventLogger::eventTypeName(int type) {
    switch (type) {
        case kACPEventLogTypeAttach:
            return "AcpLoggerEventTypeAttach";
        case kACPEventLogTypeDetach:
            return "AcpLoggerEventTypeDetach";
        case kACPEventLogTypeAccessoryInfo:
            return "AcpLoggerEventTypeAccessoryInfo";
        default:
            return "AcpLoggerEventTypeUnknown";
    }
}

void ACPEventLogger::LogMsgWithStr(int type, std::string_view line) {
    std::string ascii;
    ascii.reserve(line.size());
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    // The record key travels in the line itself: the system log here has no
    // per-record keys.
    platform::log::syslog(platform::log::kPriorityWarning, "%s: %s=%s %s", kACPEventLogFacility, kACPEventLogTypeKey,
                          eventTypeName(type), ascii);
}

}  // namespace accessory
