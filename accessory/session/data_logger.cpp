#include "accessory/session/data_logger.h"

#include <chrono>
#include <mutex>

#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/logging.h"
#include "platform/base/numeric.h"

namespace accessory {
namespace {

std::mutex gSinkMutex;
std::shared_ptr<ACPDataLoggerSink> &sinkSlot() {
    static auto *s = new std::shared_ptr<ACPDataLoggerSink>(std::make_shared<ACPDataLoggerSink>());
    return *s;
}

std::shared_ptr<ACPDataLoggerSink> sink() {
    std::lock_guard lock(gSinkMutex);
    return sinkSlot();
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lossy ASCII: every multi-byte UTF-8 character becomes one '?'.
std::string toASCII(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            out += '?';
        }
    }
    return out;
}

platform::Value copyAttachEntries(const platform::Value &record) {
    platform::Value event = platform::Value::dictionary();
    for (const char *key : {AccessoryNameKey, AccessoryManufacturerKey, AccessoryModelNumberKey,
                            AccessoryFirmwareRevisionKey, AccessoryHardwareRevisionKey, AccessoryProtocolsKey,
                            AccessoryPreferredAppKey, AccessoryConnectionTimeInSecKey})
        if (const platform::Value *v = record.get(key)) event.set(key, *v);
    return event;
}

}  // namespace

void ACPDataLoggerSink::addToCounter(const std::string &name, int64_t amount) {
    Acp2DefaultLog().info("usage counter %s += %lld", name, amount);
}
void ACPDataLoggerSink::pushToDistribution(const std::string &name, int64_t value) {
    Acp2DefaultLog().info("usage distribution %s <- %lld", name, value);
}
void ACPDataLoggerSink::recordPowerLogEvent(const std::string &name, int eventClass, const platform::Value &event) {
    Acp2DefaultLog().info("power log %s (class %d) %@", name, eventClass, event);
}

void ACPDataLoggerSetSink(std::shared_ptr<ACPDataLoggerSink> s) {
    std::lock_guard lock(gSinkMutex);
    sinkSlot() = s ? std::move(s) : std::make_shared<ACPDataLoggerSink>();
}

std::string ACPDataLogger::sanitizeString(std::string_view text) {
    std::string out;
    for (char c : toASCII(text)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '!';
        if (keep) out += c;
    }
    return out;
}

int64_t ACPDataLogger::sanitizeData(int64_t value) { return value / 100 * 100; }

void ACPDataLogger::AggAccAttachWithManufacturer(std::string_view name, std::string_view manufacturer) {
    sink()->addToCounter(
        platform::format("accessory.attach.%s.%s", sanitizeString(manufacturer), sanitizeString(name)), 1);
}

void ACPDataLogger::AggAccDetachWithManufacturerAndConnectionTime(std::string_view name,
                                                                  std::string_view manufacturer,
                                                                  double attachTimeSeconds) {
    int64_t seconds = platform::truncatedInt64(nowSeconds() - attachTimeSeconds);
    sink()->pushToDistribution(
        platform::format("accessory.usage.%s.%s", sanitizeString(manufacturer), sanitizeString(name)),
        sanitizeData(seconds));
}

void ACPDataLogger::PowerlogAccAttach(const platform::Value &record) {
    platform::Value event = copyAttachEntries(record);
    event.set(AccessoryConnectedKey, true);
    sink()->recordPowerLogEvent("AcpAccessoryEvent", kPowerLogEventClass, event);
}

void ACPDataLogger::PowerlogAccDetachAndConnectionTime(const platform::Value &record, double attachTimeSeconds) {
    platform::Value event = copyAttachEntries(record);
    event.set(AccessoryUsageTimeInSecsKey, platform::truncatedInt64(nowSeconds() - attachTimeSeconds));
    event.set(AccessoryConnectedKey, false);
    sink()->recordPowerLogEvent("AcpAccessoryEvent", kPowerLogEventClass, event);
}

void ACPDataLogger::PowerlogEASessionForAccessoryForProtocolIDForPortTypeIsSessionOpen(
    const std::optional<std::string> &bundleID, platform::Value &record, uint8_t protocolID, uint8_t portType,
    bool isOpen) {
    if (!record.isDictionary()) return;
    platform::Value event = platform::Value::dictionary();
    event.set(EASessionAppBundleIDKey, bundleID ? *bundleID : std::string("Unknown process"));
    std::optional<std::string> protocol;
    if (const platform::Value *protocols = record.get(AccessoryProtocolsKey)) {
        if (const auto *table = protocols->asDictionary())
            for (const auto &[name, id] : *table)
                if (id.asUInt() == uint64_t{protocolID}) {
                    protocol = name;
                    break;
                }
    }
    if (protocol) event.set(EASessionProtocolKey, *protocol);
    if (const platform::Value *name = record.get(AccessoryNameKey)) event.set(AccessoryNameKey, *name);
    event.set(AccessoryPortTypeKey, uint64_t{portType});
    event.set(EASessionIsSessionOpenKey, isOpen);
    double now = nowSeconds();
    if (protocol) {
        platform::Value *opened = record.get(AccessorySessionOpenedTimesKey);
        if (isOpen) {
            if (!opened || !opened->isDictionary()) {
                record.set(AccessorySessionOpenedTimesKey, platform::Value::dictionary());
                opened = record.get(AccessorySessionOpenedTimesKey);
            }
            opened->set(*protocol, now);
        } else if (opened) {
            if (const platform::Value *since = opened->get(*protocol); since && since->isNumber())
                event.set(EASessionUsageTimeInSecsKey, platform::truncatedInt64(now - since->realValue()));
        }
    }
    sink()->recordPowerLogEvent("AppAccessoryEvent", kPowerLogEventClass, event);
}

}  // namespace accessory
