#pragma once
// The process-wide protocol manager: it stands between the link layer and
// the connections. The port's data hook hands it every in-order payload of a
// link session; it makes sure the port has a connection and routes the
// payload by the session's service type. It also owns the timer queue on
// which every link timer runs, and supplies the link library's three timer
// hooks on top of the work-queue timer sources.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "accessory/link/link_platform.h"
#include "accessory/link/timer.h"
#include "accessory/session/connection.h"
#include "accessory/session/port.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory {

class Acp2ProtocolMgr {
  public:
    // Makes the connection of a port that has none (the connection's
    // initWithPort:); installed by the server before any port exists.
    using ConnectionFactory = std::function<std::shared_ptr<Acp2Connection>(const std::shared_ptr<Acp2Port> &port)>;

    // The one instance, created on first use; it lives as long as the process.
    static Acp2ProtocolMgr &sharedInstance();

    const std::shared_ptr<platform::dispatch::Queue> &TimerQ() const { return _TimerQ; }
    bool InitComplete() const { return _InitComplete.load(); }

    void setConnectionFactory(ConnectionFactory factory);

    // One in-order payload of a link session of type 0 (control), 1 (buffer),
    // 2 (app protocol) or 3 (test), handed to the port's connection; the
    // connection's answer, or false when refused.
    bool ProcessControlSessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                             const uint8_t *data, uint32_t length);
    bool ProcessBufferSessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                            const uint8_t *data, uint32_t length);
    bool ProcessEASessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                        const uint8_t *data, uint32_t length);
    // Only for a port whose connection already has an authentication status.
    bool ProcessTestSessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                          const uint8_t *data, uint32_t length);

    // Link timer hooks. A timer always calls back on its port's main link
    // queue; starting a running timer moves its deadline.
    static bool Acp2TimeCallbackRequest(Acp2Timer_st *timer, uint32_t delayMs, Acp2TimeFiredCB callback);
    static void Acp2TimeCancelCallback(Acp2Timer_st *timer);
    static void Acp2TimeCleanupCallback(Acp2Timer_st *timer);
    // Fills the three timer slots of the link library's hook table.
    static void installTimerHooks(Acp2LinkPlatform_st &hooks);

    void _changeListenerQueuePriorityHigh(const platform::notify::Notification &note);
    void _changeListenerQueuePriorityStop(const platform::notify::Notification &note);

    ~Acp2ProtocolMgr();

  private:
    Acp2ProtocolMgr();
    std::shared_ptr<Acp2Connection> connectionForPort(const std::shared_ptr<Acp2Port> &port);

    std::atomic<bool> _InitComplete{false};
    std::shared_ptr<platform::dispatch::Queue> _TimerQ;
    std::mutex factoryMutex_;
    ConnectionFactory factory_;
    platform::notify::Center::Token priorityHigh_ = 0, priorityDefault_ = 0;
};

}  // namespace accessory
