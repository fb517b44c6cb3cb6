/*
 * Keeps one port object for each connected Bluetooth accessory and moves its bytes between a
 * serial node and the transport layer. Session events drive it: when the session comes up or a
 * service connects, CreateBTPort opens a node and starts a receive thread; a disconnect, power-off
 * or ended session leads to DeleteBTPorts. Deletion has two steps: the port is marked invalid and
 * unlisted at once, then destroyed by DeleteTransport on the deletion queue. The Module singleton
 * holds the shared state under two mutexes, one for the session and one for creating and deleting
 * ports.
 */
#include "accessory/transport/ports/bluetooth_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"

namespace accessory {

namespace bt = platform::bluetooth;
using platform::dispatch::Queue;

namespace {

const platform::log::Handle &logger() { return ACPTLog("Bluetooth"); }

// Supplies the file, function and line itself, so each format must begin with %s, %s and %d in
// that order, and callers pass only what follows. The level is the name of the logger method.
#define BT_LOG(level, fmt, ...) logger().level(fmt, ACPTFileName(__FILE__), __func__, __LINE__, ##__VA_ARGS__)

// The low byte of a device's address, as the logs show a device.
unsigned deviceTag(const bt::Address &a) { return a[5]; }
unsigned portTag(const AcpTransport *p) { return static_cast<unsigned>(p->portID() & 0xFF); }

constexpr std::chrono::milliseconds kFirstRetryDelay{500};
constexpr std::chrono::milliseconds kMaxRetryDelay{30000};

struct Module {
    std::mutex sessionMutex;  // guards session, attached and the configuration
    std::shared_ptr<bt::Session> session;
    bool attached = false;
    bool sessionUp = false;  // the stack reported the session attached
    // A stack that is not there ends every session at once: the next try
    // waits, longer each time, rather than spinning.
    std::chrono::milliseconds retryDelay = kFirstRetryDelay;
    // A delayed retry carries the value it was queued with and gives up when the two differ.
    uint64_t generation = 0;  // a detach makes pending tries stale
    std::shared_ptr<Queue> deletionQueue;
    std::function<bool()> shuttingDown;
    // Creation and deletion; guards knownDevices and the count of ports.
    std::mutex btMutex;
    // A device is entered once its node has opened and leaves when its port is destroyed, not when
    // the port is marked invalid. Until then CreateBTPort refuses a second port for it.
    std::set<bt::Address> knownDevices;
    size_t ports = 0;
    std::shared_ptr<Queue> eventQueue = Queue::createSerial("AcpPortBT BT global event queue");
};

// Never freed, so that queue work or receive threads still running while the process exits do not
// meet a destroyed mutex.
Module &module() {
    static Module *m = new Module;  // lives as long as the process
    return *m;
}

std::shared_ptr<bt::Session> currentSession() {
    std::lock_guard lock(module().sessionMutex);
    return module().session;
}

// Falls back to the main queue as long as BTPortsConfigure has not given one.
std::shared_ptr<Queue> deletionQueue() {
    std::lock_guard lock(module().sessionMutex);
    return module().deletionQueue ? module().deletionQueue : Queue::main();
}

// The query is copied under the lock and called outside it, so it may itself use functions here
// that take sessionMutex.
bool serverShuttingDown() {
    std::function<bool()> query;
    {
        std::lock_guard lock(module().sessionMutex);
        query = module().shuttingDown;
    }
    return query && query();
}

void forEachBTPort(const std::function<void(CAcpPortBT &)> &work) {
    ForEachListedPort([&](AcpTransport &p) {
        if (p.GetPortType() != kAcpPortTypeBluetooth) return;
        if (auto *port = dynamic_cast<CAcpPortBT *>(&p)) work(*port);
    });
}

// On the deletion queue.
void DeleteTransport(CAcpPortBT *port) {
    if (ACPTLogLevelEnabled(1)) BT_LOG(info, "INFO - %s:%s - %d delete transport 0x%hhx", portTag(port));
    Module &m = module();
    std::lock_guard lock(m.btMutex);
    bool picked = false;
    {
        // DeleteBTPorts clears m_valid before it queues this call; a port still valid was not
        // picked for deletion and is left alone.
        std::lock_guard portLock(port->m_portMutex);
        picked = !port->m_valid;
    }
    if (!picked) return;
    // Copied now because the address is needed after the port is gone.
    const bt::Address device = port->device();
    NotifyTransportLeft(port);
    delete port;
    --m.ports;
    m.knownDevices.erase(device);
    // A connect that came while the port was on its way out found the
    // device still known: look again, or the accessory stays without a port.
    m.eventQueue->async([device] {
        // Runs later on the event queue because CreateBTPort takes btMutex, which DeleteTransport
        // still holds; a direct call would lock it twice. After a detach there is no session, and
        // the look-up ends here.
        auto session = currentSession();
        uint32_t connected = 0;
        if (!session || session->connectedServices(device, &connected) != bt::kResultSuccess) return;
        if (connected & kAcpBTServiceMask) CreateBTPort(device);
    });
}

}  // namespace

// --- the port ----------------------------------------------------------------

CAcpPortBT::CAcpPortBT(std::shared_ptr<bt::Session> session, const bt::Address &device, uint32_t service)
    : AcpTransport(0, 0), m_session(std::move(session)), m_btdevice(device), m_service(service) {
    m_address = device;
    // The pipe lets the destructor wake a receive thread that is blocked in poll. Without it the
    // node is not opened, since that thread could not be stopped. A constructor failure is not
    // thrown: the caller learns of it from isNodeOpen.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake[0] = m_wake[1] = -1;
        BT_LOG(error, "ERROR - %s:%s - %d failed getting BT port (token: %s)", "none");
        return;
    }
    std::string path;
    const bt::Result r =
        m_session ? m_session->serialNode(device, service, &path, &m_sandboxToken) : bt::kResultNotAttached;
    if (r != bt::kResultSuccess) {
        // The token grants access to the node: it never goes to the log.
        BT_LOG(error, "ERROR - %s:%s - %d failed getting BT port (token: %s)", "<withheld>");
        // Leaves the destructor no token to release, as none was granted. If only the open below
        // fails, the token is kept and released there.
        m_sandboxToken.clear();
        return;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        BT_LOG(error, "ERROR - %s:%s - %d open %s failed: %d (%s)", path, e, std::strerror(e));
        return;
    }
    m_comPort = fd;
}

CAcpPortBT::~CAcpPortBT() {
    leavePortList();
    if (!m_sandboxToken.empty() && m_session) m_session->releaseToken(m_sandboxToken);
    // Taking the descriptor out first makes new loads see -1. The order after that matters: wake
    // the thread, join it, then close, because a number closed earlier could be reused for another
    // file while the thread still reads from it.
    const int fd = m_comPort.exchange(-1);
    if (fd != -1) {
        if (m_wake[1] != -1) {
            const char wake = 1;
            [[maybe_unused]] ssize_t n = write(m_wake[1], &wake, 1);
        }
        if (m_recvThread.joinable()) m_recvThread.join();
        close(fd);
    }
    // Covers a thread left running when the descriptor was already -1; destroying a joinable
    // std::thread would end the process.
    if (m_recvThread.joinable()) m_recvThread.join();
    for (int w : m_wake)
        if (w != -1) close(w);
}

// Body of the port's receive thread. It waits without a timeout on the node and the wake pipe, and
// hands each block it reads to PortReceiveData on this same thread; the buffer is overwritten by
// the next read. It ends when the wake pipe stirs, the node closes or a read fails for good.
void CAcpPortBT::receiveLoop() {
    uint8_t buffer[kAcpBTReceiveBufferSize];
    for (;;) {
        const int fd = m_comPort.load();
        if (fd == -1) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (fds[1].revents) break;  // the port is going
        // The wake pipe is ruled out above, so a count of 1 means that the node has something to
        // report.
        if (ready != 1) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            PortReceiveData(this, buffer, static_cast<size_t>(n), 0);
            continue;
        }
        if (n == 0) break;  // the node closed
        const int e = errno;
        if (e == EINTR || e == EAGAIN) continue;
        // The far end of the node is gone: nothing more will be read.
        if (e == EIO) break;
        BT_LOG(error, "ERROR - %s:%s - %d read failed (%d): %s", e, std::strerror(e));
    }
    logger().notice("SST exiting portreceivethread BT");
}

// Returns 0 once every byte is written, 22 for a null or empty buffer and 5 for a failed write.
// After a failure part of the data may already have gone out, and the caller is not told how much.
int32_t CAcpPortBT::PortTransmitData(const uint8_t *bytes, size_t length, bool, const platform::Value &) {
    if (!bytes || length == 0) return 22;
    const int fd = m_comPort.load();
    size_t done = 0;
    // A short write leaves the rest unsent: write all of it or fail.
    while (done < length) {
        // Continues where the last write stopped: if 60 of 100 bytes went out, the next call
        // starts at offset 60 with 40 left. A closed port gives -1 without a system call, and a
        // write of 0 bytes counts as a failure, which keeps the loop from spinning.
        const ssize_t n = fd == -1 ? -1 : write(fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int e = fd == -1 ? EBADF : errno;
        if (n < 0 && e == EINTR) continue;
        if (ACPTLogLevelEnabled(1)) BT_LOG(error, "ERROR - %s:%s - %d write failed: %d (%s)", e, std::strerror(e));
        return 5;
    }
    return 0;
}

// Only asks the stack to disconnect. The port itself goes later, when the stack reports the
// disconnection to BTServiceCallback.
void CAcpPortBT::disconnectService() {
    if (m_session) m_session->disconnectServices(m_btdevice, kAcpBTServiceMask);
}

void CAcpPortBT::LockoutPort() {
    if (ACPTLogLevelEnabled(1))
        BT_LOG(info, "INFO - %s:%s - %d disconnecting locked out device 0x%hhx", deviceTag(m_btdevice));
    // The address is locked out before the disconnect, so that a quick reconnect is turned away by
    // the check in CreateBTPort.
    LockoutBTAddress(m_address);
    disconnectService();
}

void CAcpPortBT::SetHIDFunction(uint64_t hidFunction) {
    // Accepts 0 to 9; for anything higher the earlier value stays. The type is unsigned, so a
    // negative argument turns into a huge number and is refused as well.
    if (hidFunction > 9) {
        logger().fault("[#%s] (%s) **ERROR** err - Invalid HID function %d\n", "HID", "red", hidFunction);
        return;
    }
    m_hidFunction = hidFunction;
}

void CAcpPortBT::setHIDProperties(bool authenticated) {
    const uint64_t function = m_hidFunction.load();
    if (function > 9 || !m_session) return;
    const bt::Result r = m_session->setHIDProperties(m_btdevice, authenticated, static_cast<int32_t>(function));
    if (r == bt::kResultSuccess) return;
    logger().fault(authenticated ? "[#%s] (%s) **ERROR** err = 0x%X when calling BTDeviceSetHIDProperties for "
                                   "m_btdevice %hhx, authStatus BT_TRUE, hidType %d, err"
                                 : "[#%s] (%s) **ERROR** err = 0x%X when calling BTDeviceSetHIDProperties for "
                                   "m_btdevice %hhx, authStatus BT_FALSE, hidType %d, err",
                   "HID", "red", static_cast<unsigned>(r), deviceTag(m_btdevice), function);
}

// Call it once for a port whose node is open. On failure the node is closed and the port is left
// for the caller to delete.
bool StartRecvThread(CAcpPortBT *port) {
    const int fd = port->m_comPort.load();
    if (fd == -1) {
        BT_LOG(error, "ERROR - %s:%s - %d invalid m_comPort(%d)", fd);
        return false;
    }
    try {
        port->m_recvThread = std::thread([port] { port->receiveLoop(); });
    } catch (const std::system_error &e) {
        BT_LOG(error, "ERROR - %s:%s - %d pthread_create failed %d", e.code().value());
        // The exchange leaves -1 behind, so the destructor does not close the same descriptor a
        // second time.
        close(port->m_comPort.exchange(-1));
        return false;
    }
    // Remembers the priority the thread started with, which SetReceivePriority needs to undo a
    // raise.
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(port->m_recvThread.native_handle(), &policy, &param) == 0)
        port->m_defaultPriority = param.sched_priority;
    return true;
}

void SetReceivePriority(CAcpPortBT *port, bool high) {
    if (!port || !port->m_recvThread.joinable()) return;
    const int priority = high ? kAcpBTHighReceivePriority : port->m_defaultPriority;
    if (high) {
        logger().notice("[#%s] Changing bt receive queue priority to high priority", "HID");
        logger().notice("Setting BT m_recvThread sched_priority to new priority %d", priority);
    } else {
        logger().notice("[#%s] Changing bt receive queue priority back to default priority", "HID");
        logger().notice("Setting BT m_recvThread sched_priority back to default %d", priority);
    }
    int policy = 0;
    sched_param param{};
    // Read first so that the thread's scheduling policy is handed back unchanged and only the
    // priority differs.
    pthread_getschedparam(port->m_recvThread.native_handle(), &policy, &param);
    param.sched_priority = priority;
    // Without the right to raise it, the thread keeps its priority.
    if (const int e = pthread_setschedparam(port->m_recvThread.native_handle(), policy, &param); e != 0)
        logger().info("Receive thread priority %d not set: %d", priority, e);
}

// --- the module ----------------------------------------------------------------

void BTPortsConfigure(std::shared_ptr<Queue> queue, std::function<bool()> shuttingDown) {
    std::lock_guard lock(module().sessionMutex);
    module().deletionQueue = std::move(queue);
    module().shuttingDown = std::move(shuttingDown);
}

bool AttachToBluetoothService() {
    Module &m = module();
    // Held until the new session is stored: a callback arriving on the event queue meanwhile waits
    // for this mutex, and so compares itself with the new session rather than the old one.
    std::lock_guard lock(m.sessionMutex);
    if (m.attached) return true;
    m.session.reset();
    auto session = bt::Session::attach(platform::format("com.ovrin.accycarrierd-%d", static_cast<int>(getpid())),
                                       m.eventQueue, BTSessionCallback);
    if (!session) {
        logger().error("ERROR - %s:%s - %d failed attaching to BT server", ACPTFileName(__FILE__), __func__, __LINE__);
        return false;
    }
    session->setLocalDeviceHandler(BTLocalDeviceCallback);
    session->setServiceHandler(BTServiceCallback);
    // Held here until the stack reports it attached.
    m.session = session;
    m.attached = true;
    m.sessionUp = false;
    return true;
}

// Waits on the event queue and then on the deletion queue, so it must not be called from either of
// them. When it returns, the deletions it queued have run.
void DetachFromBluetoothService() {
    Module &m = module();
    std::shared_ptr<bt::Session> session;
    {
        std::lock_guard lock(m.sessionMutex);
        session = std::exchange(m.session, nullptr);
        m.attached = false;
        // Cancels a retry still waiting in the event queue, which would otherwise attach again
        // after this detach.
        ++m.generation;
        m.retryDelay = kFirstRetryDelay;
    }
    if (session) session->detach();
    // No callback runs after this: the ports go now, on the deletion queue.
    m.eventQueue->sync([] {});
    DeleteBTPorts(std::nullopt, kAcpBTServiceMask);
    deletionQueue()->sync([] {});
}

void BTSessionCallback(const std::shared_ptr<bt::Session> &session, bt::SessionEvent event, int32_t result) {
    Module &m = module();
    if (result != 0) {
        logger().error("[#%s] ERROR - %s:%s - %d called with a BTResult of %d", "BT", ACPTFileName(__FILE__),
                       __func__, __LINE__, result);
        std::lock_guard lock(m.sessionMutex);
        if (m.session == session) m.attached = false;  // a later attach tries again
        return;
    }
    if (event == bt::kSessionAttached) {
        if (!session) {
            logger().error("[#%s] ERROR - %s:%s - %d called with a NULL BTSession", "BT", ACPTFileName(__FILE__),
                           __func__, __LINE__);
            return;
        }
        {
            std::lock_guard lock(m.sessionMutex);
            // An event from a session that has since been replaced must not mark the new one as
            // up.
            if (m.session != session) return;  // an ended session's last word
            m.sessionUp = true;
            m.retryDelay = kFirstRetryDelay;
        }
        // Accessories that were connected before the session came up get their ports here. One
        // that also sends a connect event is not served twice, as knownDevices stops the second
        // attempt. The mutex is released by now, since CreateBTPort takes it.
        FindKnownDevices(CreateBTPort);
    } else if (event == bt::kSessionTerminated) {
        bool wasUp = false;
        std::chrono::milliseconds delay{0};
        uint64_t generation = 0;
        {
            std::lock_guard lock(m.sessionMutex);
            if (m.session != session) return;
            m.session.reset();
            m.attached = false;
            wasUp = m.sessionUp;
            generation = m.generation;
            if (!wasUp) {
                delay = m.retryDelay;
                // Doubles up to the limit: the waits are 500, 1000, 2000, 4000, 8000, 16000 and
                // then 30000 ms, as 32000 is cut down. A session that comes up, or a detach, sets
                // it back to 500.
                m.retryDelay = std::min(m.retryDelay * 2, kMaxRetryDelay);
            }
        }
        DeleteBTPorts(std::nullopt, kAcpBTServiceMask);
        if (serverShuttingDown()) return;
        // A session that had been up is replaced at once; one that never came up waits out its
        // delay first.
        if (wasUp) {
            AttachToBluetoothService();
        } else {
            m.eventQueue->after(delay, [generation] {
                {
                    std::lock_guard lock(module().sessionMutex);
                    if (module().generation != generation) return;
                }
                // Asked again because the shutdown may have begun during the wait.
                if (!serverShuttingDown()) AttachToBluetoothService();
            });
        }
    }
}

void BTLocalDeviceCallback(bt::LocalDeviceEvent event) {
    if (event != bt::kLocalDevicePowerChanged) return;
    auto session = currentSession();
    uint32_t power = bt::kModulePowerOff;
    // A power state that cannot be read is treated as off, so the ports are deleted in that case
    // too.
    if (!session || session->modulePower(&power) != bt::kResultSuccess) {
        BT_LOG(error, "ERROR - %s:%s - %d failed getting power state of local BT device");
        power = bt::kModulePowerOff;
    }
    if (power == bt::kModulePowerOff) {
        BT_LOG(info, "INFO - %s:%s - %d BT local device powering off");
        DeleteBTPorts(std::nullopt, kAcpBTServiceMask);
    }
}

void BTServiceCallback(const bt::Address &device, uint32_t services, uint32_t eventType, uint32_t event,
                       int32_t result) {
    // A connection counts only with a result of 0, while a disconnection is acted on whatever its
    // result. For a connection the services mask is just logged; CreateBTPort asks the session
    // itself.
    if (eventType == bt::kServiceEventClassConnection && event == bt::kServiceEventConnected && result == 0) {
        BT_LOG(info, "INFO - %s:%s - %d connecting new port for device 0x%hhx with service 0x%X", deviceTag(device),
               services);
        CreateBTPort(device);
    } else if (eventType == bt::kServiceEventClassDisconnection && event == bt::kServiceEventDisconnected) {
        BT_LOG(info, "INFO - %s:%s - %d disconnecting port for device 0x%hhx with service 0x%X", deviceTag(device),
               services);
        DeleteBTPorts(device, services);
    }
}

void FindKnownDevices(const std::function<void(const bt::Address &)> &function) {
    auto session = currentSession();
    if (!session) {
        BT_LOG(error, "ERROR - %s:%s - %d failed getting local BT device");
        return;
    }
    std::vector<bt::Address> devices;
    if (session->connectedDevices(&devices) != bt::kResultSuccess) {
        BT_LOG(error, "ERROR - %s:%s - %d failed getting connected BT devices");
        return;
    }
    // Devices beyond the limit are passed over here; they can still get a port through a later
    // connect event.
    if (devices.size() > kAcpBTMaxKnownDevices) devices.resize(kAcpBTMaxKnownDevices);
    for (const auto &d : devices) function(d);
}

// Does nothing but log when the device has no matching service connected or already has a port. A
// failed query counts as no services, so it ends the same way. The supported services are asked
// for only to log a warning.
void CreateBTPort(const bt::Address &device) {
    auto session = currentSession();
    uint32_t connected = 0, supported = 0;
    if (!session || session->connectedServices(device, &connected) != bt::kResultSuccess) {
        BT_LOG(notice, "WARNING - %s:%s - %d no connected service for this BT device");
        connected = 0;
    }
    if (!session || session->supportedServices(device, &supported) != bt::kResultSuccess) {
        BT_LOG(notice, "WARNING - %s:%s - %d no supported service for this BT device");
        supported = 0;
    }
    Module &m = module();
    // Held to the end, so that the check of knownDevices and the insertion are one step and two
    // events for a device cannot both create a port.
    std::lock_guard lock(m.btMutex);
    if (!(connected & kAcpBTServiceMask) || m.knownDevices.count(device)) {
        BT_LOG(notice,
               "WARNING - %s:%s - %d trying to create port to a non-Acp BT device OR for an already connected Acp "
               "BT device");
        return;
    }
    if (IsBTAddressLockedOut(device)) {
        BT_LOG(notice, "WARNING - %s:%s - %d creating port to locked out BT device");
        // The session cannot be null from here on: without one, connected is 0 and the function
        // has already returned.
        session->disconnectServices(device, kAcpBTServiceMask);
        return;
    }
    auto *port = new CAcpPortBT(session, device, kAcpBTServiceMask);
    if (port->isNodeOpen()) {
        m.knownDevices.insert(device);
        ++m.ports;
        AddPortToList(port);
        if (StartRecvThread(port)) {
            BT_LOG(info, "INFO - %s:%s - %d new port 0x%hhx created", portTag(port));
            return;
        }
        // No thread: the port leaves as one whose node did not open.
        {
            std::lock_guard portLock(port->m_portMutex);
            // Makes a later DeleteBTPorts pass over this port, which is deleted below rather than
            // on the deletion queue.
            port->m_valid = false;
        }
        RemovePortFromList(port);
        --m.ports;
        m.knownDevices.erase(device);
    }
    // Reached when the node did not open or the thread did not start. The destructor gives back
    // the token and any pipe ends, and the disconnect keeps the accessory from staying connected
    // with no port to serve it.
    delete port;
    BT_LOG(error, "ERROR - %s:%s - %d failed creating BT port");
    session->disconnectServices(device, kAcpBTServiceMask);
}

// Without a device it takes every Bluetooth port. It only starts the deletion: ports are destroyed
// later on the deletion queue, so they may still exist when it returns.
void DeleteBTPorts(const std::optional<bt::Address> &device, uint32_t services) {
    if (device) {
        uint32_t supported = 0;
        auto session = currentSession();
        if (!session || session->supportedServices(*device, &supported) != bt::kResultSuccess)
            BT_LOG(notice, "WARNING - %s:%s - %d no supported service for this BT device");
    }
    // The services must equal the whole mask; a report of only some of its bits deletes nothing.
    // The warning above has no say in this.
    if (services != kAcpBTServiceMask) return;
    auto queue = deletionQueue();
    forEachBTPort([&](CAcpPortBT &port) {
        {
            std::lock_guard portLock(port.m_portMutex);
            if (!port.m_valid || (device && *device != port.device())) return;
            // Flipped under the port's mutex, so of two overlapping calls only one queues the port
            // for deletion.
            port.m_valid = false;
        }
        BT_LOG(info, "INFO - %s:%s - %d port 0x%hhx for device 0x%hhx to be deleted", portTag(&port),
               deviceTag(port.device()));
        RemovePortFromList(&port);
        CAcpPortBT *p = &port;
        queue->async([p] { DeleteTransport(p); });
    });
}

// A reason of 3 disconnects all Bluetooth ports, 2 only those with m_bACP2 set, and other values
// none. The ports are not deleted here.
void DisconnectBTPorts(int reason) {
    forEachBTPort([&](CAcpPortBT &port) {
        if (reason == 3 || (reason == 2 && port.m_bACP2)) {
            if (auto session = currentSession()) session->disconnectServices(port.device(), kAcpBTServiceMask);
        }
    });
}

// Ports marked for deletion still count until DeleteTransport has destroyed them, and the call
// waits while a port is being created or destroyed.
size_t BTPortCount() {
    std::lock_guard lock(module().btMutex);
    return module().ports;
}

}  // namespace accessory
