#pragma once
// The per-port log of link packets, link events and comments. Every line
// starts "LOG; <seconds since the first line>; transport_ptr <port byte>;
// <port name>;" and goes to the system log and, by the preferences below,
// to the packet log file:
//
//   packets            written and filed when "PrintAcpPackets"
//   events, comments   written when any of the three is on; filed with
//                      "PrintAcpPackets" or "PrintAcpDebug"
//   internal ones      written with "PrintAcpDebug" or "LogAcpDebug";
//                      filed with "PrintAcpDebug"
//
// ("com.ovrin.acpd", reread on "com.ovrin.acpd.LoggingPreferencesChangedNotification").
// Payloads of messages that carry certificates, keys or passphrases are
// withheld (Acp2PacketLogRedactor).

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "accessory/session/log_file_writer.h"
#include "accessory/session/packet_log_redactor.h"
#include "platform/base/format.h"

namespace accessory {

struct Acp2Packet_st;
class Acp2Port;

class Acp2Logging {
  public:
    // The process's instance, with the packet log file of "accylinkd".
    static Acp2Logging &GetSharedInstance();

    // An instance that files through the given writer (tests make their own).
    explicit Acp2Logging(std::shared_ptr<LogFileWriter> writer);
    ~Acp2Logging();
    Acp2Logging(const Acp2Logging &) = delete;
    Acp2Logging &operator=(const Acp2Logging &) = delete;

    void loadLoggingPreferences();

    // dir: 0 sent by the device, 1 received from the accessory.
    void LogPacketForPortPacketDir(const Acp2Port *port, const Acp2Packet_st *packet, uint8_t dir);

    template <class... A>
    void LogEventForPortEventFormat(const Acp2Port *port, std::string_view event, std::string_view fmt,
                                    const A &...args) {
        if (anyPreference())
            logEvent(port, event, "Event", platform::format(fmt, args...), printPackets() || printDebug());
    }
    template <class... A>
    void LogEventInternalForPortEventFormat(const Acp2Port *port, std::string_view event, std::string_view fmt,
                                            const A &...args) {
        if (printDebug() || logDebug()) logEvent(port, event, "Event2", platform::format(fmt, args...), printDebug());
    }
    template <class... A>
    void LogCommentForPortFormat(const Acp2Port *port, std::string_view fmt, const A &...args) {
        if (anyPreference())
            logComment(port, "Comment", platform::format(fmt, args...), printPackets() || printDebug());
    }
    template <class... A>
    void LogCommentInternalForPortFormat(const Acp2Port *port, std::string_view fmt, const A &...args) {
        if (printDebug() || logDebug()) logComment(port, "Comment2", platform::format(fmt, args...), printDebug());
    }

    bool printPackets() const { return _printAcpPacketsPref.load(std::memory_order_relaxed); }
    bool logDebug() const { return _logAcpDebug.load(std::memory_order_relaxed); }
    bool printDebug() const { return _printAcpDebug.load(std::memory_order_relaxed); }
    const std::shared_ptr<LogFileWriter> &logWriter() const { return _acpLogWriter; }

    // The payload bytes of a packet that the packet log withholds, for any
    // other line that shows the packet's bytes.
    std::vector<Acp2PacketLogRedactor::Range> WithheldRangesForPortPacketDir(const Acp2Port *port,
                                                                            const Acp2Packet_st *packet, uint8_t dir);

    // The hex text of a payload, withheld runs shown as "[N bytes withheld]".
    static std::string payloadText(const uint8_t *payload, uint16_t length,
                                   const std::vector<Acp2PacketLogRedactor::Range> &withheld);

  private:
    bool anyPreference() const { return printPackets() || logDebug() || printDebug(); }
    void logEvent(const Acp2Port *port, std::string_view event, std::string_view kind, const std::string &text,
                  bool toFile);
    void logComment(const Acp2Port *port, std::string_view kind, const std::string &text, bool toFile);
    void emit(const std::string &line, bool toFile);
    static std::string linePrefix(const Acp2Port *port);

    std::atomic<bool> _printAcpPacketsPref{false};
    std::atomic<bool> _logAcpDebug{false};
    std::atomic<bool> _printAcpDebug{false};
    std::shared_ptr<LogFileWriter> _acpLogWriter;
    Acp2PacketLogRedactor redactor_;
    int notifyToken_ = -1;
};

}  // namespace accessory
