#pragma once
// The backend that sends every report message as one UDP datagram to a
// dashboard server: a 64-byte big-endian header and the message's fields as
// text. In its reliable mode each datagram stays queued until the server
// echoes its event number, and is sent again after 2, 3, 5 and 9 periods
// of the periodic task, then dropped. Every message also gives one line for
// the daemon's message log, and log data can be uploaded over HTTP.
//
// All socket work, the queue of datagrams and the clean-up state live on
// the network queue; a send only builds the datagram on the caller's thread.

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/reporting/rtc_reporting_backend.h"
#include "platform/dispatch/fd_source.h"
#include "platform/dispatch/timer.h"

namespace diagnostics {

inline constexpr size_t kReportingPacketHeaderSize = 64;
inline constexpr size_t kReportingPacketTextSize = 1023;  // of the 1024 the record reserves
inline constexpr size_t kReportingPacketBufferSize = 1088;
inline constexpr size_t kDashboardMaxQueuedDatagrams = 50;
inline constexpr int32_t kDashboardDefaultPeriodMs = 500;
inline constexpr int32_t kDashboardLastResortCleanupMs = 9500;
// An acknowledgement must reach its event number (offset 60).
inline constexpr size_t kDashboardMinimumAckLength = 62;

class UDPPacketToSend {
  public:
    UDPPacketToSend(const uint8_t *bytes, size_t length, uint16_t eventNum)
        : _eventNumber(eventNum), _data(bytes, bytes + length) {}

    int32_t state() const { return _state; }
    void setState(int32_t v) { _state = v; }
    int32_t numberOfChecks() const { return _numberOfChecks; }
    void setNumberOfChecks(int32_t v) { _numberOfChecks = v; }
    int32_t numberOfRetransmits() const { return _numberOfRetransmits; }
    void setNumberOfRetransmits(int32_t v) { _numberOfRetransmits = v; }
    uint16_t eventNumber() const { return _eventNumber; }
    void setEventNumber(uint16_t v) { _eventNumber = v; }
    const Bytes &data() const { return _data; }
    void setData(Bytes v) { _data = std::move(v); }

  private:
    int32_t _state = 0;  // 0 not yet sent, 1 waiting for its acknowledgement
    int32_t _numberOfChecks = 0;
    int32_t _numberOfRetransmits = 0;
    uint16_t _eventNumber = 0;
    Bytes _data;
};

class DashboardBackend : public RTCReportingBackend {
  public:
    // From the profile's "ip" and "port"; null when either is missing or
    // the socket cannot be made.
    static std::shared_ptr<DashboardBackend> initWithNameProfileProductFamily(const std::string &name,
                                                                             const Value &profile,
                                                                             const std::string &productFamily);
    static std::shared_ptr<DashboardBackend> initWithNameProfileServerIPServerPortProductFamily(
        const std::string &name, const Value *profile, const std::optional<std::string> &serverIP,
        std::optional<uint16_t> serverPort, const std::string &productFamily);
    static std::shared_ptr<DashboardBackend> initWithNameServerIPServerPortProductFamily(
        const std::string &name, const std::optional<std::string> &serverIP, uint16_t serverPort,
        const std::string &productFamily);
    DashboardBackend(std::string name, Value profile, std::string productFamily);
    ~DashboardBackend() override;

    bool useReliableUDP();
    void cleanupSources();
    void myPeriodicTask();
    void processSocketRead();
    static std::string descriptionForObject(const Value &object);
    static std::string sanitize(const std::string &text);
    void tryToSendMsgLengthEventNumber(const uint8_t *bytes, uint16_t length, uint16_t eventNumber);
    std::string writeLocalLog(const uint8_t *datagram, size_t length) const;
    // The datagram of a message (header and text).
    Bytes datagramForMessage(const Value &payload, const timeval &timestamp, uint16_t method, uint16_t respCode,
                             uint16_t eventID) const;

    void cleanup() override;
    std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                               const timeval &timestamp,
                                                                               uint16_t method, uint16_t respCode,
                                                                               uint16_t eventID,
                                                                               int32_t flag) override;
    bool uploadLogData(const Value &logData) override;

    // What tests look at.
    const std::shared_ptr<platform::dispatch::Queue> &networkProcQueue() const { return _networkProcQueue; }
    bool reliableUDP() const { return _reliableUDP; }
    bool usingProfile() const { return _usingProfile; }
    int32_t period() const { return _periodMs; }
    // Event numbers and states of the queued datagrams, in order.
    std::vector<std::pair<uint16_t, int32_t>> queuedDatagrams() const;
    int32_t cleanupState() const;
    // The socket has been closed (the sources ended).
    bool socketClosed() const { return _socket->fd.load() < 0; }

  private:
    struct Socket {
        std::atomic<int> fd{-1};
        void close();
        ~Socket() { close(); }
    };
    bool start(const std::string &ip, uint16_t port);
    bool sendDatagram(const Bytes &data) const;

    std::shared_ptr<Socket> _socket = std::make_shared<Socket>();
    std::vector<std::shared_ptr<UDPPacketToSend>> _messageQueue;  // on the network queue
    std::atomic<bool> _reliableUDP{false};
    bool _usingProfile = false;
    const std::shared_ptr<platform::dispatch::Queue> _networkProcQueue;
    std::shared_ptr<platform::dispatch::FdSource> _readSource;  // on the network queue after start
    std::shared_ptr<platform::dispatch::TimerSource> _timer;
    int32_t _cleanupState = 0;  // on the network queue
    std::optional<std::string> _postURL;
    int32_t _periodMs = kDashboardDefaultPeriodMs;
};

}  // namespace diagnostics
