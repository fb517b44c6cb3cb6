#include "accessory/session/acp2_logging.h"

#include <chrono>

#include "accessory/link/packet.h"
#include "accessory/session/port.h"
#include "accessory/session/preferences.h"
#include "platform/dispatch/once.h"
#include "platform/log/log.h"

namespace accessory {
namespace {

constexpr const char *kLoggingPreferencesChanged = "com.ovrin.acpd.LoggingPreferencesChangedNotification";

// Seconds since the first line of the process.
double secondsSinceFirstLine() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Acp2Logging &Acp2Logging::GetSharedInstance() {
    static platform::dispatch::Once once;
    static Acp2Logging *instance = nullptr;
    once.call([] {
        instance = new Acp2Logging(LogFileWriter::initFor("accylinkd"));  // lives as long as the process
        static auto queue = platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.acpLogging");
        instance->notifyToken_ = Acp2ObserveSystemNotification(kLoggingPreferencesChanged, queue, [] {
            Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
            instance->loadLoggingPreferences();
        });
    });
    return *instance;
}

Acp2Logging::Acp2Logging(std::shared_ptr<LogFileWriter> writer) : _acpLogWriter(std::move(writer)) {
    loadLoggingPreferences();
}

Acp2Logging::~Acp2Logging() { Acp2CancelSystemNotification(notifyToken_); }

void Acp2Logging::loadLoggingPreferences() {
    _printAcpPacketsPref.store(Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "PrintAcpPackets"));
    _logAcpDebug.store(Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "LogAcpDebug"));
    _printAcpDebug.store(Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "PrintAcpDebug"));
}

std::string Acp2Logging::linePrefix(const Acp2Port *port) {
    uint8_t id = port ? static_cast<uint8_t>(port->PortID()) : 0;
    return platform::format("LOG; %.6f; transport_ptr %hhx; %s; ", secondsSinceFirstLine(), id,
                            port ? port->Name() : std::string("unknown"));
}

std::string Acp2Logging::payloadText(const uint8_t *payload, uint16_t length,
                                     const std::vector<Acp2PacketLogRedactor::Range> &withheld) {
    if (!payload || length == 0) return "(null)";
    static const char kHex[] = "0123456789abcdef";
    std::string text = "<";
    size_t next = 0;
    for (uint32_t i = 0; i < length;) {
        if (next < withheld.size() && withheld[next].first == i) {
            text += platform::format("[%u bytes withheld]", withheld[next].second);
            i += withheld[next].second;
            ++next;
            continue;
        }
        text += kHex[payload[i] >> 4];
        text += kHex[payload[i] & 0xF];
        ++i;
    }
    return text + ">";
}

std::vector<Acp2PacketLogRedactor::Range> Acp2Logging::WithheldRangesForPortPacketDir(const Acp2Port *port,
                                                                                     const Acp2Packet_st *packet,
                                                                                     uint8_t dir) {
    return redactor_.withheldRanges(port ? port->PortID() : 0, dir, packet);
}

void Acp2Logging::LogPacketForPortPacketDir(const Acp2Port *port, const Acp2Packet_st *packet, uint8_t dir) {
    if (!printPackets() || !packet || !packet->pckData.hdr) return;
    const char *label = dir == 0 ? "Vemmo" : "Acc";
    std::string line;
    if (packet->isAcp1Frame) {
        const uint8_t *payload = Acp2PacketGetAcp1Payload(packet);
        uint16_t length = Acp2PacketGetAcp1PayloadLen(packet);
        line = linePrefix(port) +
               platform::format("%s; lingo=0x%02x; cmdID=0x%04x; transID=0x%08x; payload(%d)=%s", label,
                                Acp2PacketGetAcp1Lingo(packet), Acp2PacketGetAcp1CommandID(packet), 0u, length,
                                payloadText(payload, length, {}));
    } else {
        uint64_t portID = port ? port->PortID() : 0;
        std::vector<Acp2PacketLogRedactor::Range> withheld = redactor_.withheldRanges(portID, dir, packet);
        line = linePrefix(port) +
               platform::format("%s%s; len=0x%04x; control=0x%02x; seq=0x%02x; ack=0x%02x; session=0x%02x; "
                                "hdrChk=0x%04x; payload(len=%d chk=0x%04x)=%s",
                                label, "", packet->packetLen, Acp2PacketGetControl(packet), Acp2PacketGetSeq(packet),
                                Acp2PacketGetAck(packet), Acp2PacketGetSessionID(packet),
                                Acp2PacketGetHeaderChecksum(packet), packet->dataLen,
                                Acp2PacketGetPayloadChecksum(packet),
                                payloadText(packet->pckData.data, packet->dataLen, withheld));
    }
    emit(line, true);
}

void Acp2Logging::logEvent(const Acp2Port *port, std::string_view event, std::string_view kind,
                           const std::string &text, bool toFile) {
    emit(linePrefix(port) + platform::format("%s; %s; %s", kind, event, text), toFile);
}

void Acp2Logging::logComment(const Acp2Port *port, std::string_view kind, const std::string &text, bool toFile) {
    emit(linePrefix(port) + platform::format("%s; %s", kind, text), toFile);
}

void Acp2Logging::emit(const std::string &line, bool toFile) {
    platform::log::syslogWrite(platform::log::kPriorityNotice, line);
    if (toFile && _acpLogWriter) _acpLogWriter->log(line);
}

}  // namespace accessory
