/*
 * Client side of system power. Registration ties a notification port, a Notification and two
 * handles together, and the returned connection is what later answers to sleep messages are sent
 * through. Assertions and reboots are single requests to the registry whose status is turned into
 * an IOReturn or errno. TimerSleepFollower builds on the registration: it passes sleep and wake
 * messages to the dispatch timers, and sends the timers' wake requests back to the registry.
 */
#include "platform/devreg/power.h"

#include <errno.h>

#include <atomic>

#include "platform/devreg/client_core.h"
#include "platform/devreg/control.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/system_sleep.h"
#include "platform/devreg/handles.h"
#include "platform/devreg/protocol.h"

namespace platform::devreg {

namespace p = protocol;
using detail::ClientCore;
using detail::HandleTable;

io_connect_t IORegisterForSystemPower(IONotificationPortRef *thePortRef, IOServiceInterestCallback callback,
                                      io_object_t *notifier) {
    if (!thePortRef || !notifier) return IO_OBJECT_NULL;
    auto port = IONotificationPortCreate(kIOMasterPortDefault);
    // Messages can arrive before the caller has given the port a queue, so they are held until
    // then.
    port->holdUntilTargeted();
    auto note = std::make_shared<detail::Notification>();
    note->kind = detail::Notification::Kind::Power;
    note->token = ClientCore::shared().newToken();
    note->interestCallback = std::move(callback);
    note->port = port;
    // Shared with the connect object below, so answer() loads the current value on each call
    // instead of a copy taken at registration.
    note->rootPort = std::make_shared<std::atomic<uint64_t>>(0);
    std::weak_ptr<detail::Notification> weak = note;
    // Installed before registering with the daemon, so the first message finds it. The weak
    // pointer keeps this handler from prolonging the notification's life.
    ClientCore::shared().setTokenHandler(note->token, [weak](const Value &event) {
        if (auto n = weak.lock()) n->onEvent(event);
    });
    port->add(note);
    port->ensureReconnectHook();
    if (note->registerWithDaemon(false) != kIOReturnSuccess) {
        // Undoes the token and port set up above; the caller's two outputs are left untouched on
        // failure.
        note->cancel();
        port->destroy();
        return IO_OBJECT_NULL;
    }
    auto notification = std::make_shared<detail::NotificationObject>();
    notification->notification = note;
    *notifier = HandleTable::shared().add(std::move(notification));
    auto connect = std::make_shared<detail::ConnectObject>();
    connect->rootPort = note->rootPort;
    connect->generation = ClientCore::shared().generation();
    *thePortRef = port;
    return HandleTable::shared().add(std::move(connect));
}

IOReturn IODeregisterForSystemPower(io_object_t *notifier) {
    // The type check keeps a handle of another kind from being released here. Clearing the handle
    // afterwards makes a second call with the same variable return kIOReturnBadArgument.
    if (!notifier || !HandleTable::shared().getAs<detail::NotificationObject>(*notifier)) return kIOReturnBadArgument;
    IOReturn status = HandleTable::shared().release(*notifier);
    *notifier = IO_OBJECT_NULL;
    return status;
}

namespace {

// Shared by allow and cancel, which differ only in the op. A handle that is not a connection, or a
// connection without a root port, is refused before anything is sent.
IOReturn answer(io_connect_t kernelPort, intptr_t notificationID, const char *op) {
    auto connect = HandleTable::shared().getAs<detail::ConnectObject>(kernelPort);
    if (!connect || !connect->rootPort) return kIOReturnBadArgument;
    return ClientCore::status(ClientCore::shared().request({{p::kOp, Value(op)},
                                                            {p::kRootPort, Value(connect->rootPort->load())},
                                                            {p::kArgument, Value(static_cast<uint64_t>(notificationID))}}));
}

}  // namespace

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
    return answer(kernelPort, notificationID, p::kOpAllowPowerChange);
}

IOReturn IOCancelPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
    return answer(kernelPort, notificationID, p::kOpCancelPowerChange);
}

namespace {

IOReturn createAssertion(Value::Dictionary request, IOPMAssertionID *assertionID) {
    // Refused before the request, or an assertion would be created whose ID nobody has to release
    // it with.
    if (!assertionID) return kIOReturnBadArgument;
    request[p::kOp] = Value(p::kOpAssertionCreate);
    Value reply = ClientCore::shared().request(std::move(request));
    IOReturn status = ClientCore::status(reply);
    *assertionID = 0;
    // The ID stays 0 unless the request succeeded and the reply carries one.
    if (status == kIOReturnSuccess && reply.get(p::kAssertion))
        *assertionID = static_cast<IOPMAssertionID>(reply.get(p::kAssertion)->uintValue());
    return status;
}

}  // namespace

IOReturn IOPMAssertionCreateWithName(std::string_view assertionType, IOPMAssertionLevel level,
                                     std::string_view assertionName, IOPMAssertionID *assertionID) {
    return createAssertion({{p::kType, Value(assertionType)},
                            {p::kLevel, Value(static_cast<uint64_t>(level))},
                            {p::kName, Value(assertionName)}},
                           assertionID);
}

IOReturn IOPMAssertionCreateWithDescription(std::string_view assertionType, std::string_view name,
                                            std::string_view details, std::string_view humanReadableReason,
                                            std::string_view, double timeout, std::string_view timeoutAction,
                                            IOPMAssertionID *assertionID) {
    // This form takes no level, so the assertion is always created on (255).
    Value::Dictionary request{{p::kType, Value(assertionType)},
                              {p::kLevel, Value(static_cast<uint64_t>(kIOPMAssertionLevelOn))},
                              {p::kName, Value(name)}};
    if (!details.empty()) request[p::kDetails] = Value(details);
    if (!humanReadableReason.empty()) request[p::kReason] = Value(humanReadableReason);
    if (timeout != 0) request[p::kTimeout] = Value(timeout);
    if (!timeoutAction.empty()) request[p::kTimeoutAction] = Value(timeoutAction);
    return createAssertion(std::move(request), assertionID);
}

IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID) {
    return ClientCore::status(ClientCore::shared().request(
        {{p::kOp, Value(p::kOpAssertionRelease)}, {p::kAssertion, Value(static_cast<uint64_t>(assertionID))}}));
}

int reboot3(uint64_t flags) {
    IOReturn status =
        ClientCore::status(ClientCore::shared().request({{p::kOp, Value(p::kOpReboot)}, {p::kFlags, Value(flags)}}));
    if (status == kIOReturnSuccess) return 0;
    // Only a missing privilege becomes EPERM; every other failure, including an unreachable
    // registry, is reported as EIO.
    errno = status == kIOReturnNotPrivileged ? EPERM : EIO;
    return -1;
}

// Going through uint32_t avoids sign extension: -1 becomes 0xFFFFFFFF. A direct cast to 64 bits
// would also set bits 62 and 63, which are the kReboot3 flags.
int reboot(int howto) { return reboot3(static_cast<uint64_t>(static_cast<uint32_t>(howto))); }

// What the port's callback, the wake requester and the follower share. The first two hold it
// weakly, so its lifetime is the follower's, apart from a call in progress.
struct TimerSleepFollower::State {
    std::atomic<io_connect_t> root{IO_OBJECT_NULL};
    IONotificationPortRef port;
    io_object_t notifier = IO_OBJECT_NULL;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.devreg.timer-sleep");
    std::atomic<bool> live{true};

    void onMessage(uint32_t type, intptr_t argument) {
        // Messages still queued when the follower is being destroyed are dropped here.
        if (!live) return;
        switch (type) {
        // Only a question: the sleep may still be cancelled, so the timers are not told yet.
        case kIOMessageCanSystemSleep:
            IOAllowPowerChange(root.load(), argument);
            break;
        case kIOMessageSystemWillSleep:
            // Comes before the answer, since the system may sleep as soon as the change is allowed
            // and the timers must know by then.
            dispatch::setSystemAsleep(true);
            IOAllowPowerChange(root.load(), argument);
            break;
        case kIOMessageSystemWillNotSleep:
        case kIOMessageSystemHasPoweredOn:
            dispatch::setSystemAsleep(false);
            break;
        // kIOMessageSystemWillPowerOn ends here, so the timers stay asleep until
        // kIOMessageSystemHasPoweredOn.
        default:
            break;
        }
    }
};

std::unique_ptr<TimerSleepFollower> TimerSleepFollower::create() {
    auto state = std::make_shared<State>();
    std::weak_ptr<State> weak = state;
    io_connect_t connection = IORegisterForSystemPower(
        &state->port,
        [weak](io_service_t, uint32_t type, intptr_t argument) {
            if (auto s = weak.lock()) s->onMessage(type, argument);
        },
        &state->notifier);
    if (connection == IO_OBJECT_NULL) return nullptr;
    // Stored before the port gets its queue. Held messages may run as soon as the queue is set,
    // and onMessage needs this connection to answer them.
    state->root = connection;
    IONotificationPortSetDispatchQueue(state->port, state->queue);
    // Asked off the timer's own queue: the wake is a call to the registry.
    dispatch::setSystemWakeRequester([weak] {
        auto s = weak.lock();
        if (!s) return;
        s->queue->async([weak] {
            // Checked again on the queue, because the follower may have begun to end after the
            // request was queued.
            if (auto live = weak.lock(); live && live->live) control::requestWake();
        });
    });
    return std::make_unique<TimerSleepFollower>(std::move(state));
}

TimerSleepFollower::TimerSleepFollower(std::shared_ptr<State> state) : state_(std::move(state)) {}

TimerSleepFollower::~TimerSleepFollower() {
    // The order matters: first new work is turned away, then the sources of messages and wake
    // requests are removed, then the queue is drained, and only then is the port destroyed.
    state_->live = false;
    dispatch::setSystemWakeRequester(nullptr);
    IODeregisterForSystemPower(&state_->notifier);
    IOServiceClose(state_->root.load());
    // Its messages run on this queue: none is running once this returns.
    state_->queue->sync([] {});
    IONotificationPortDestroy(state_->port);
    // Comes after the drain, because a message already past the live check could still mark the
    // system asleep. Without this, a follower destroyed during sleep would leave the timers asleep
    // with nothing to wake them.
    dispatch::setSystemAsleep(false);
}

}  // namespace platform::devreg
