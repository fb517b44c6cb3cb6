#include "accessory/session/protocol_mgr.h"

#include <chrono>

#include "accessory/link/link.h"
#include "accessory/session/logging.h"
#include "platform/base/assert.h"
#include "platform/dispatch/once.h"
#include "platform/dispatch/timer.h"

namespace accessory {
namespace {

using platform::dispatch::Queue;
using platform::dispatch::TimerSource;
using platform::log::Level;

// A disarmed source waits this long, which no link outlives.
constexpr auto kNever = std::chrono::hours(24 * 365 * 50);

std::atomic<Acp2ProtocolMgr *> gInstance{nullptr};

uint8_t lowByte(const void *p) { return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p)); }

// What the manager keeps in the timer record's platform slot (context3).
// Only the timer queue touches it; a fire queued to the link queue holds it
// weakly, so a fire that outlives the timer's clean-up calls nothing.
struct TimerSlot {
    std::shared_ptr<TimerSource> source;
    Acp2TimeFiredCB callback = nullptr;
    std::weak_ptr<Acp2Port> port;
};
using TimerSlotRef = std::shared_ptr<TimerSlot>;

TimerSlotRef *slotOf(Acp2Timer_st *timer) { return static_cast<TimerSlotRef *>(timer->context3); }

void fire(Acp2Timer_st *timer, const std::weak_ptr<TimerSlot> &weakSlot) {
    TimerSlotRef slot = weakSlot.lock();
    if (!slot) return;
    std::shared_ptr<Acp2Port> port = slot->port.lock();
    if (!port || port->ShuttingDown()) return;
    slot->source->schedule(kNever);
    std::shared_ptr<Queue> mainQ = port->MainQ();
    if (!mainQ) return;
    mainQ->async([timer, weakSlot, weakPort = std::weak_ptr<Acp2Port>(port)] {
        std::shared_ptr<Acp2Port> p = weakPort.lock();
        TimerSlotRef s = weakSlot.lock();
        if (!p || p->ShuttingDown() || !s || !s->callback) return;
        s->callback(timer, Acp2TimeGetCurrentTimeMs());
    });
}

}  // namespace

Acp2ProtocolMgr &Acp2ProtocolMgr::sharedInstance() {
    static platform::dispatch::Once once;
    static Acp2ProtocolMgr *instance = nullptr;
    once.call([] {
        instance = new Acp2ProtocolMgr;  // lives as long as the process
        gInstance.store(instance);
    });
    return *instance;
}

Acp2ProtocolMgr::Acp2ProtocolMgr() : _TimerQ(Queue::createSerial("com.ovrin.accylinkd.timer")) {
    auto &center = platform::notify::Center::defaultCenter();
    priorityHigh_ = center.addObserver("ACP2ConnectionQueuePriorityChangedHigh", nullptr, nullptr,
                                       [this](const auto &note) { _changeListenerQueuePriorityHigh(note); }, this);
    priorityDefault_ = center.addObserver("ACP2ServerQueuePriorityChangedDefault", nullptr, nullptr,
                                          [this](const auto &note) { _changeListenerQueuePriorityStop(note); }, this);
}

Acp2ProtocolMgr::~Acp2ProtocolMgr() { platform::notify::Center::defaultCenter().removeObservers(this); }

// The server's high-priority root queue is never filled, so either change
// leaves the timer queue on its default target.
void Acp2ProtocolMgr::_changeListenerQueuePriorityHigh(const platform::notify::Notification &) {}
void Acp2ProtocolMgr::_changeListenerQueuePriorityStop(const platform::notify::Notification &) {}

void Acp2ProtocolMgr::setConnectionFactory(ConnectionFactory factory) {
    std::lock_guard lock(factoryMutex_);
    factory_ = std::move(factory);
}

std::shared_ptr<Acp2Connection> Acp2ProtocolMgr::connectionForPort(const std::shared_ptr<Acp2Port> &port) {
    std::shared_ptr<Acp2Connection> connection = port->Connection();
    if (connection) return connection;
    ConnectionFactory factory;
    {
        std::lock_guard lock(factoryMutex_);
        factory = factory_;
    }
    connection = factory ? factory(port) : nullptr;
    PLATFORM_ASSERT(connection != nullptr);
    port->setConnection(connection);
    return connection;
}

bool Acp2ProtocolMgr::ProcessControlSessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                                          const uint8_t *data, uint32_t length) {
    if (!port || !data || !length) return false;
    return connectionForPort(port)->ProcessControlSessionDataLen(sessionID, data, length);
}

bool Acp2ProtocolMgr::ProcessBufferSessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                                         const uint8_t *data, uint32_t length) {
    if (!port || !data || !length) return false;
    return connectionForPort(port)->ProcessBufferSessionDataLen(sessionID, data, length);
}

bool Acp2ProtocolMgr::ProcessEASessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                                     const uint8_t *data, uint32_t length) {
    if (!port || !data || !length) return false;
    return connectionForPort(port)->ProcessEASessionDataLen(sessionID, data, length);
}

bool Acp2ProtocolMgr::ProcessTestSessionForPortDataLen(uint8_t sessionID, const std::shared_ptr<Acp2Port> &port,
                                                       const uint8_t *data, uint32_t length) {
    std::shared_ptr<Acp2Connection> connection = port ? port->Connection() : nullptr;
    if (port && (!connection || !connection->hasAuthStatus())) return false;
    if (!port || !data || !length) {
        Acp2CoreLog(Level::Error, "Acp2ProtocolMgr::%s:%d Invalid port or data, port=%hhx(%s) sessionID=%d", __func__,
                    __LINE__, lowByte(port.get()), port ? port->Name() : std::string("Unknown"), sessionID);
        return false;
    }
    return connection->ProcessTestSessionDataLen(sessionID, data, length);
}

// --- Link timer hooks ---

bool Acp2ProtocolMgr::Acp2TimeCallbackRequest(Acp2Timer_st *timer, uint32_t delayMs, Acp2TimeFiredCB callback) {
    Acp2ProtocolMgr *mgr = gInstance.load();
    if (!mgr) {
        Acp2CoreLog(Level::Default, "%s:%d Quitting, don't process timer(%hhx) delayMs(%d)", __func__, __LINE__,
                    lowByte(timer), delayMs);
        return false;
    }
    if (!timer) {
        Acp2CoreLog(Level::Error, "%s:%d Invalid timer(%hhx)", __func__, __LINE__, lowByte(timer));
        return false;
    }
    std::shared_ptr<Acp2Port> port = Acp2Port::portFromLink(static_cast<const Acp2Link_st *>(timer->context));
    std::shared_ptr<Queue> mainQ = port ? port->MainQ() : nullptr;
    if (!mainQ) {
        Acp2CoreLog(Level::Error, "%s:%d Invalid timer(%hhx), no port", __func__, __LINE__, lowByte(timer));
        return false;
    }
    std::weak_ptr<Acp2Port> weakPort = port;
    std::shared_ptr<Queue> timerQ = mgr->_TimerQ;
    mainQ->async([timer, delayMs, callback, weakPort, timerQ] {
        std::shared_ptr<Acp2Port> p = weakPort.lock();
        if (!p || p->ShuttingDown()) return;
        timerQ->async([timer, delayMs, callback, weakPort, timerQ] {
            std::shared_ptr<Acp2Port> p = weakPort.lock();
            if (!p || p->ShuttingDown()) return;
            auto delay = std::chrono::milliseconds(delayMs);
            if (TimerSlotRef *ref = slotOf(timer)) {
                (*ref)->callback = callback;
                (*ref)->port = weakPort;
                (*ref)->source->schedule(delay);
                return;
            }
            auto slot = std::make_shared<TimerSlot>();
            slot->callback = callback;
            slot->port = weakPort;
            std::weak_ptr<TimerSlot> weakSlot = slot;
            slot->source = TimerSource::create(timerQ, [timer, weakSlot] { fire(timer, weakSlot); });
            PLATFORM_ASSERT(slot->source != nullptr);
            timer->context3 = new TimerSlotRef(slot);
            slot->source->schedule(delay);
            slot->source->resume();
        });
    });
    return true;
}

void Acp2ProtocolMgr::Acp2TimeCancelCallback(Acp2Timer_st *timer) {
    Acp2ProtocolMgr *mgr = gInstance.load();
    if (!mgr || !timer) return;
    mgr->_TimerQ->sync([timer] {
        if (TimerSlotRef *ref = slotOf(timer))
            (*ref)->source->schedule(kNever);
        else
            Acp2CoreLog(Level::Default, "%s:%d _Acp2TimeCancelCallback Invalid timer(%hhx), no context3!",
                        "Acp2TimeCancelCallback", __LINE__, lowByte(timer));
    });
}

void Acp2ProtocolMgr::Acp2TimeCleanupCallback(Acp2Timer_st *timer) {
    Acp2ProtocolMgr *mgr = gInstance.load();
    if (!mgr || !timer) return;
    mgr->_TimerQ->sync([timer] {
        TimerSlotRef *ref = slotOf(timer);
        if (!ref) {
            Acp2CoreLog(Level::Default, "%s:%d _Acp2TimeCleanupCallback Invalid timer(%hhx), no context3!",
                        "Acp2TimeCleanupCallback", __LINE__, lowByte(timer));
            return;
        }
        timer->context3 = nullptr;
        (*ref)->source->cancel();
        delete ref;
    });
}

void Acp2ProtocolMgr::installTimerHooks(Acp2LinkPlatform_st &hooks) {
    hooks.Acp2TimeCallbackRequest = &Acp2ProtocolMgr::Acp2TimeCallbackRequest;
    hooks.Acp2TimeCancelCallback = &Acp2ProtocolMgr::Acp2TimeCancelCallback;
    hooks.Acp2TimeCleanupCallback = &Acp2ProtocolMgr::Acp2TimeCleanupCallback;
}

}  // namespace accessory
