/*
 * Moves bytes between a USB interface's bulk pipes and the accessory framing, and runs the life of
 * the port that does so. StartUSBHostPort builds the port on a new thread that then becomes its
 * receive loop. IssueBulkReads hands free buffers to the bulk IN pipe, HandleBulkReadComplete
 * queues the filled ones, and PortReceiveThread passes them to PortReceiveData and puts them back
 * on the free stack. Setting m_stopping ends this cycle, after which the port is deleted on its
 * owner queue.
 */
#include "accessory/transport/ports/usb_host_port.h"

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <new>
#include <system_error>
#include <unordered_map>

#include "accessory/transport/ports/transport_logging.h"
#include "platform/devreg/devreg.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::dispatch::TimerSource;

namespace {

const platform::log::Handle &logger() {
    return ACPTLog("USBHost");
}

// Byte budgets, not buffer counts: AcpUSBHostPoolLayoutFor divides them by the stride. High speed
// gets both, 8224 + 57568 = 65792 bytes.
constexpr uint32_t kFullSpeedPoolBytes = 8224;
constexpr uint32_t kHighSpeedExtraBytes = 57568;
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kDefaultReadSize = 1024;
constexpr uint32_t kMaxReadSize = 4096;

// Buffer address → its port: a completion whose buffer is not here is ignored.
std::mutex gBufferMapMutex;
std::unordered_map<const AcpUsbDataStruct *, CAcpPortUSBHost *> gBufferMap;
std::atomic<size_t> gPortCount{0};

// A bulk completion carries only its buffer, so this lookup finds the port. The lock is released
// before the caller uses the port; that relies on the destructor stopping the event thread before
// it erases the entries.
CAcpPortUSBHost *portOfBuffer(const AcpUsbDataStruct *buffer) {
    std::lock_guard lock(gBufferMapMutex);
    auto it = gBufferMap.find(buffer);
    return it == gBufferMap.end() ? nullptr : it->second;
}

uint8_t *alignUp(uint8_t *p, uint32_t line) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return p + ((line - a % line) % line);
}

}  // namespace

// A stride holds the data plus room for the header space and for alignment. With a 64-byte line
// and 512-byte packets a read is 1024 bytes and the stride 64 + 1024 + 16 = 1104. Rounding up then
// gives 8 buffers at full speed and 60 at high speed.
AcpUSBHostPoolLayout AcpUSBHostPoolLayoutFor(uint8_t speed, uint16_t bulkInMaxPacket, uint32_t cacheLine) {
    AcpUSBHostPoolLayout l;
    l.readSize = kDefaultReadSize;
    // Larger packets raise the read size up to the cap: 2048 gives 2048, 8192 gives 4096.
    if (bulkInMaxPacket > l.readSize) l.readSize = std::min<uint32_t>(bulkInMaxPacket, kMaxReadSize);
    l.stride = cacheLine + l.readSize + kHeaderBytes;
    const uint32_t bytes =
        speed == dr::kUSBDeviceSpeedHigh ? kFullSpeedPoolBytes + kHighSpeedExtraBytes : kFullSpeedPoolBytes;
    l.count = (bytes + l.stride - 1) / l.stride;
    return l;
}

// sysconf can report 0 or -1 for the line size. The range test keeps such values out, because
// alignUp divides by the result.
uint32_t AcpUSBHostCacheLineSize() {
    const long line = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    return line > 0 && line <= 4096 ? static_cast<uint32_t>(line) : 64;
}

// --- the event thread -----------------------------------------------------------

USBHostHelper::~USBHostHelper() {
    stop();
}

// Blocks until _run has published its run loop, so that after a true return the event source is
// attached and stop() has a loop to stop.
bool USBHostHelper::start() {
    auto ready = std::make_shared<std::promise<RunLoop *>>();
    auto loop = ready->get_future();
    try {
        m_thread = std::thread([this, ready] { _run(ready); });
    } catch (const std::system_error &e) {
        logger().error("USBHostHelper: no event thread (%d)", e.code().value());
        return false;
    }
    m_loop = loop.get();
    return true;
}

// Attaches the event source before fulfilling the promise. The constructor waits for that promise,
// so no read is issued before its completion has a loop to run on.
void USBHostHelper::_run(std::shared_ptr<std::promise<RunLoop *>> ready) {
    RunLoop &loop = RunLoop::current();
    if (usbHostPort->m_eventSource) usbHostPort->m_eventSource->attach(loop);
    usbHostPort->m_eventRunLoop = &loop;
    ready->set_value(&loop);
    loop.run();
}

// Does nothing without a running thread, so the helper's destructor can call it again after the
// port has. The join waits for a completion in progress, so the event thread itself must not call
// this.
void USBHostHelper::stop() {
    if (!m_thread.joinable()) return;
    m_loop->stop();
    m_thread.join();
    m_loop = nullptr;
}

// --- the port ---------------------------------------------------------------------

CAcpPortUSBHost::CAcpPortUSBHost(const AcpUSBHostCreationRecord &record)
    : AcpTransport(kAcpUSBHostPortNumber, kAcpUSBHostManagerNumber),
      m_interface(record.interface),
      m_stackQueue(Queue::createSerial("com.ovrin.acpd.usbStackLock")),
      m_queueQueue(Queue::createSerial("com.ovrin.acpd.usbQueueLock")),
      m_writeQueue(Queue::createSerial("com.ovrin.acpd.usbWriteLock")),
      m_retryQueue(Queue::createSerial("com.ovrin.acpd.usbRetry")),
      m_interruptMaxPacket(record.interruptMaxPacket),
      m_interruptPipe(record.interruptPipe),
      m_bulkInMaxPacket(record.bulkInMaxPacket),
      m_bulkOutMaxPacket(record.bulkOutMaxPacket),
      m_bulkInPipe(record.bulkInPipe),
      m_bulkOutPipe(record.bulkOutPipe),
      m_ownerQueue(record.queue) {
    ++gPortCount;
    // A non-null interface counts as already open, and the destructor closes it.
    m_interfaceOpen = m_interface != nullptr;
    // The retry passes length 0, so an interrupt-driven port reads only against a credit.
    // IssueBulkReads leaves at least one whenever it schedules this timer.
    m_retryTimer = TimerSource::create(m_retryQueue, [this] { IssueBulkReads(this, 0); });
    m_retryTimer->resume();

    if (m_interface) {
        dr::io_service_t device = 0;
        dr::IOReturn status = m_interface->getDevice(&device);
        if (status == dr::kIOReturnSuccess) status = dr::IORegistryEntryGetRegistryEntryID(device, &m_usbDeviceID);
        if (device) dr::IOObjectRelease(device);
        if (status != dr::kIOReturnSuccess)
            logger().error("%s Error getting usb device ID: %u", __func__, static_cast<uint32_t>(status));
    }

    const uint32_t line = AcpUSBHostCacheLineSize();
    m_layout = AcpUSBHostPoolLayoutFor(record.speed, m_bulkInMaxPacket, line);
    m_readSize = m_layout.readSize;
    m_bufferCount = m_layout.count;

    // A locked-out port gets no buffers. If memory runs out, the port is marked as stopping and
    // the constructor returns before it issues a read.
    m_stackQueue->sync([&] {
        if (IsPortLockedOut(this)) return;
        try {
            m_poolMemory.resize(static_cast<size_t>(m_bufferCount) * m_layout.stride);
            // Sized once: the free stack, the buffer map and pending completions hold the
            // addresses of these elements, so the vector must not grow while the port lives.
            m_buffers.resize(m_bufferCount);
        } catch (const std::bad_alloc &) {
            m_stopping = true;
            return;
        }
        std::lock_guard lock(gBufferMapMutex);
        for (uint32_t i = 0; i < m_bufferCount; ++i) {
            uint8_t *start = m_poolMemory.data() + static_cast<size_t>(i) * m_layout.stride;
            AcpUsbDataStruct &b = m_buffers[i];
            b = AcpUsbDataStruct{};
            // Aligned after skipping the 16 header bytes. With a 64-byte line the data starts at
            // most 16 + 63 = 79 bytes into its stride, so a 1024-byte read ends by byte 1103 of
            // 1104.
            b.data = alignUp(start + kHeaderBytes, line);
            m_freeBuffers.push_back(&b);
            gBufferMap[&b] = this;
        }
    });

    // Interrupt-driven reading needs both a pipe reference and a packet size. Bulk reads then
    // follow an announcement and get finite timeouts; otherwise they keep kAcpUSBHostNoTimeoutMs,
    // since they are outstanding even while the accessory is idle.
    if (m_interruptPipe && m_interruptMaxPacket) {
        m_interruptMemory.resize(line + kHeaderBytes + m_interruptBufferSize);
        m_interruptBuffer = alignUp(m_interruptMemory.data() + kHeaderBytes, line);
        m_readNoDataTimeout = kAcpUSBHostInterruptNoDataTimeoutMs;
        m_readCompletionTimeout = kAcpUSBHostInterruptCompletionTimeoutMs;
        m_interruptDriven = true;
    }
    m_writesOutstandingLimit = kAcpUSBHostWritesOutstandingLimit;

    // Preset so that the error below logs a meaningful status when there is no interface to ask.
    dr::IOReturn status = dr::kIOReturnNotOpen;
    if (m_interface) m_eventSource = m_interface->createAsyncEventSource(&status);
    if (!m_eventSource) {
        logger().error("CAcpPortUSBHost::CAcpPortUSBHost ERROR: Asynchronous event source create fail status: %08X\n",
                       static_cast<uint32_t>(status));
        m_stopping = true;
        return;
    }
    m_helper = std::make_unique<USBHostHelper>(this);
    // Without the event thread no completion would ever run: the port stops.
    if (!m_helper->start()) m_stopping = true;
    if (m_stopping) return;
    if (m_interruptDriven) {
        // Offsets the credit that the next call adds for its success status: the unsigned count
        // wraps from 0 to its maximum and back to 0. That call therefore starts the interrupt
        // read, but no bulk read before the accessory announces data.
        m_stackQueue->sync([&] { --m_readCredits; });
        USBIntrPipeReadDone(this, dr::kIOReturnSuccess);
    } else {
        IssueBulkReads(this, 0);
    }
}

// The order matters. The interface is closed first, then the event thread and the retry timer are
// stopped, and only then are the buffers released that their handlers use.
CAcpPortUSBHost::~CAcpPortUSBHost() {
    leavePortList();
    m_queueQueue->sync([&] {
        if (!IsPortLockedOut(this)) m_receivedBuffers.clear();
    });
    m_stackQueue->sync([&] {
        if (!m_interfaceOpen) return;
        SignalUSBDriver(false);
        m_interface->close();
        m_interfaceOpen = false;
    });
    // With the event thread gone no completion runs any more.
    if (m_eventSource) m_eventSource->invalidate();
    if (m_helper) m_helper->stop();
    m_retryTimer->cancel();
    // An empty block on the serial queue returns only after a retry already running there has
    // finished.
    m_retryQueue->sync([] {});
    m_pPacket.reset();
    {
        std::lock_guard lock(gBufferMapMutex);
        for (auto &b : m_buffers) gBufferMap.erase(&b);
    }
    m_stackQueue->sync([] {});
    m_freeBuffers.clear();
    m_buffers.clear();
    m_poolMemory.clear();
    m_interruptMemory.clear();
    m_interruptBuffer = nullptr;
    m_bulkInPipe = m_bulkOutPipe = m_interruptPipe = 0;
    m_bulkInMaxPacket = m_bulkOutMaxPacket = m_interruptMaxPacket = 0;
    m_helper.reset();
    m_eventSource.reset();
    m_interface.reset();
    if (m_portThread.joinable()) {
        // A thread cannot join itself, so a deletion that runs on the port thread detaches it
        // instead.
        if (m_portThread.get_id() == std::this_thread::get_id())
            m_portThread.detach();
        else
            m_portThread.join();
    }
    // Counted down last, so USBHostPortCount still includes this port while it is being torn down.
    --gPortCount;
}

// Enters the stack queue itself, so callers use it outside their own blocks on that queue.
// IssueBulkReads takes from the same end, which makes the buffer returned last the next one used.
void CAcpPortUSBHost::pushFree(AcpUsbDataStruct *buffer) {
    m_stackQueue->sync([&] { m_freeBuffers.push_back(buffer); });
}

uint32_t CAcpPortUSBHost::writesOutstanding() {
    uint32_t n = 0;
    m_writeQueue->sync([&] { n = m_writesOutstanding; });
    return n;
}

size_t CAcpPortUSBHost::freeBuffers() {
    size_t n = 0;
    m_stackQueue->sync([&] { n = m_freeBuffers.size(); });
    return n;
}

Value::Array CAcpPortUSBHost::interfaceProperties() {
    std::lock_guard lock(m_propertiesMutex);
    return m_interfaceProperties;
}

// Takes the queue queue so that the lockout cannot fall between another block's lockout check and
// its change to the received buffers.
void CAcpPortUSBHost::LockoutPort() {
    m_queueQueue->sync([&] { AcpTransport::LockoutPort(); });
}

// Sends the bytes under "data" in the message; the pointer and length arguments are ignored.
// Returns 0 on success, 5 when the write fails and 6 when the port is stopping, has no pipe or
// gets no data. The whole call runs on the owner queue, which keeps writes in order and apart from
// the deletion.
int32_t CAcpPortUSBHost::PortTransmitData(const uint8_t *, size_t, bool, const Value &message) {
    int32_t result = 0;
    m_ownerQueue->sync([&] {
        const platform::Bytes *data =
            message.isDictionary() && message.get("data") ? message.get("data")->asData() : nullptr;
        if (!m_interface || !m_bulkOutPipe || m_stopping || !data || data->empty()) {
            logger().error("CAcpPortUSBHost::PortTransmitData ERROR: Bulk OUT pipe or Acp packet not initialized\n");
            result = 6;
            return;
        }
        bool synchronous = false;
        // The write counts itself before comparing. With a limit of 120, the 120th outstanding
        // write is still asynchronous, and the 121st takes the blocking path, which holds up later
        // senders on the owner queue.
        m_writeQueue->sync([&] { synchronous = ++m_writesOutstanding > m_writesOutstandingLimit; });
        const auto size = static_cast<uint32_t>(data->size());
        dr::IOReturn status;
        if (synchronous) {
            status = m_interface->writePipe(m_bulkOutPipe, data->data(), size, kAcpUSBHostWriteNoDataTimeoutMs,
                                            kAcpUSBHostWriteCompletionTimeoutMs);
        } else {
            // The stack takes the bytes before the call returns: nothing is
            // kept for the completion but the port.
            status = m_interface->writePipeAsync(m_bulkOutPipe, data->data(), size, kAcpUSBHostWriteNoDataTimeoutMs,
                                                 kAcpUSBHostWriteCompletionTimeoutMs, [this](dr::IOReturn, uint32_t) {
                                                     if (!m_stopping)
                                                         m_writeQueue->sync([&] { --m_writesOutstanding; });
                                                 });
        }
        if (status != dr::kIOReturnSuccess) {
            logger().error(
                "CAcpPortUSBHost::PortTransmitData ERROR: WritePipe(Async)TO bulk OUT write fail status: "
                "%08X\n",
                static_cast<uint32_t>(status));
            result = 5;
        }
        // An asynchronous write that was accepted is counted down by its completion. A blocking or
        // refused write gets no such completion, so it is counted down here; doing both would wrap
        // the unsigned count.
        if (synchronous || status != dr::kIOReturnSuccess) m_writeQueue->sync([&] { --m_writesOutstanding; });
    });
    return result;
}

// Grows the array so that the index equals the interface number: number 3 on an empty array yields
// four entries, the first three empty dictionaries. The new entry replaces whatever the slot held.
// Callers check the range first.
void CAcpPortUSBHost::setInterfaceProperty(uint64_t interfaceNumber, Value::Dictionary entry) {
    std::lock_guard lock(m_propertiesMutex);
    if (m_interfaceProperties.size() < interfaceNumber + 1)
        m_interfaceProperties.resize(interfaceNumber + 1, Value::dictionary());
    m_interfaceProperties[interfaceNumber] = Value(std::move(entry));
}

// Only records the flag; the device receives it with the next SignalUSBDriver call. A failed
// device lookup is logged but does not prevent the recording.
void CAcpPortUSBHost::HandleNCMSupport(bool hasNCM, int32_t interfaceNumber) {
    if (!hasNCM) return;
    if (interfaceNumber < 0 || static_cast<uint64_t>(interfaceNumber) > kAcpUSBHostMaxInterfaceNumber) {
        logger().error("%s:%s refusing interface number %d\n", "CAcpPortUSBHost", __func__, interfaceNumber);
        return;
    }
    dr::io_service_t device = 0;
    const dr::IOReturn status = m_interface ? m_interface->getDevice(&device) : dr::kIOReturnNotOpen;
    if (status != dr::kIOReturnSuccess)
        logger().error("%s:%s ERROR: GetDevice fail status: %08X\n", "CAcpPortUSBHost", __func__,
                       static_cast<uint32_t>(status));
    if (device) dr::IOObjectRelease(device);
    setInterfaceProperty(static_cast<uint64_t>(interfaceNumber),
                         {{kAcpUSBNetworkInterfaceFlagsKey, Value(int64_t{kAcpUSBNetworkInterfaceFlagsNCM})}});
}

void CAcpPortUSBHost::AddInterfaceAndHIDFunction(uint64_t interfaceNumber, uint64_t hidFunction) {
    if (hidFunction > kAcpUSBHostMaxHIDFunction) {
        logger().error("%s:%s-%d invalid HID function %d\n", "CAcpPortUSBHost", __func__, __LINE__, hidFunction);
        return;
    }
    // This limit also bounds the properties array, which can reach 256 entries at most.
    if (interfaceNumber > kAcpUSBHostMaxInterfaceNumber) {
        logger().error("%s:%s refusing interface number %llu\n", "CAcpPortUSBHost", __func__, interfaceNumber);
        return;
    }
    setInterfaceProperty(interfaceNumber, {{kAcpUSBHIDAccessoryCategoryKey, Value(hidFunction)}});
}

// Sends the authentication result together with the interface properties recorded so far, so those
// must be set before this call to be included. It does not enter the stack queue, which lets the
// destructor call it from a block there.
void CAcpPortUSBHost::SignalUSBDriver(bool value) {
    dr::io_service_t device = 0;
    const dr::IOReturn status = m_interface ? m_interface->getDevice(&device) : dr::kIOReturnNotOpen;
    if (status != dr::kIOReturnSuccess) {
        logger().error("CAcpPortUSBHost::SignalUSBDriver ERROR: GetDevice fail status: %08X\n",
                       static_cast<uint32_t>(status));
        return;
    }
    Value::Dictionary properties{{"Authenticated", Value(value)}};
    {
        // Held only while the array is copied, not during the registry call.
        std::lock_guard lock(m_propertiesMutex);
        if (!m_interfaceProperties.empty()) properties["InterfaceProperties"] = Value(m_interfaceProperties);
    }
    const dr::IOReturn set = dr::IORegistryEntrySetCFProperties(device, Value(std::move(properties)));
    if (set != dr::kIOReturnSuccess)
        logger().error("CAcpPortUSBHost::SignalUSBDriver ERROR: setting the device's properties failed: %08X\n",
                       static_cast<uint32_t>(set));
    dr::IOObjectRelease(device);
}

// --- reading ----------------------------------------------------------------------

void USBIntrPipeReadDone(CAcpPortUSBHost *port, dr::IOReturn status) {
    // Each successful interrupt read adds one credit, which permits one bulk read. The announced
    // bytes are not examined; only their arrival counts.
    if (!port || port->m_stopping) return;
    if (status == dr::kIOReturnSuccess) {
        port->m_stackQueue->sync([&] { ++port->m_readCredits; });
        IssueBulkReads(port, 0);
    }
    // Starts the next interrupt read whatever the last status was, unless the port is stopping.
    // One is outstanding at a time, so a single buffer is enough. A missing device is not logged,
    // as that is the normal result of unplugging.
    const dr::IOReturn started =
        port->m_interface->readPipeAsync(port->m_interruptPipe, port->m_interruptBuffer, port->m_interruptBufferSize, 0,
                                         0, [port](dr::IOReturn s, uint32_t) { USBIntrPipeReadDone(port, s); });
    if (started != dr::kIOReturnSuccess && started != dr::kIOReturnNoDevice)
        logger().error(
            "CAcpPortUSBHost::USBIntrPipeReadDone ERROR: ReadPipeAsync intr IN pipe read fail status: "
            "%08X\n",
            static_cast<uint32_t>(started));
}

// With an interrupt pipe this issues at most one read per call; without one it loops until the
// free stack is empty. lastLength is the size of the read just completed, or 0 when there was none
// or it failed.
void IssueBulkReads(CAcpPortUSBHost *port, uint32_t lastLength) {
    if (port->m_stopping) return;
    // A completely filled read suggests that more data follows, so it continues without a credit.
    // With a read size of 1024, a length of 1024 reads on, while 300 needs a credit and stops if
    // there is none.
    const bool continuous = lastLength == port->m_readSize || !port->m_interruptDriven;
    for (;;) {
        AcpUsbDataStruct *buffer = nullptr;
        bool stop = false, retry = false;
        port->m_stackQueue->sync([&] {
            if (port->m_readCredits == 0 && !continuous) {
                stop = true;
                return;
            }
            if (!port->m_freeBuffers.empty()) {
                buffer = port->m_freeBuffers.back();
                port->m_freeBuffers.pop_back();
                // Only a read that depends on an announcement spends a credit. Without an
                // interrupt pipe credits mean nothing, and the count left by earlier retries is
                // cleared.
                if (!continuous)
                    --port->m_readCredits;
                else if (!port->m_interruptDriven)
                    port->m_readCredits = 0;
            } else {
                // The retry comes back with length 0 and is no longer continuous on an
                // interrupt-driven port. This credit lets it do the read that could not start now.
                if (continuous) ++port->m_readCredits;
                retry = true;
            }
        });
        if (stop) return;
        if (retry) {
            // The pool is in use: try again shortly.
            port->m_retryTimer->schedule(kAcpUSBHostRetryDelay);
            return;
        }
        const dr::IOReturn status = port->m_interface->readPipeAsync(
            port->m_bulkInPipe, buffer->data, port->m_readSize, port->m_readNoDataTimeout,
            port->m_readCompletionTimeout,
            [buffer](dr::IOReturn s, uint32_t length) { HandleBulkReadComplete(buffer, s, length); });
        if (status != dr::kIOReturnSuccess) {
            if (status != dr::kIOReturnNoDevice)
                logger().error(
                    "CAcpPortUSBHost::HandleBulkReadComplete ERROR: ReadPipeAsyncTO bulk IN fail status: "
                    "%08X\n",
                    static_cast<uint32_t>(status));
            // The buffer was never handed over: it goes back, and reading
            // waits for the next completion.
            port->pushFree(buffer);
            return;
        }
        if (port->m_interruptDriven || port->m_stopping) return;
        bool more = false;
        // Checked before looping: another pass over an empty stack would schedule a retry,
        // although the reads now outstanding will continue the cycle when they complete.
        port->m_stackQueue->sync([&] { more = !port->m_freeBuffers.empty(); });
        if (!more) return;
    }
}

// Runs on the event thread. A failed read counts as 0 bytes: its buffer goes straight back to the
// free stack, and reading continues.
void HandleBulkReadComplete(AcpUsbDataStruct *buffer, dr::IOReturn status, uint32_t length) {
    CAcpPortUSBHost *port = portOfBuffer(buffer);
    if (!port || port->m_stopping) return;
    const uint32_t received = status == dr::kIOReturnSuccess ? length : 0;
    if (received) {
        buffer->timeStamp = AcpTransportCurrentTimeMs();
        buffer->length = received;
        bool queued = false;
        port->m_queueQueue->sync([&] {
            // The lockout is checked in the same block as the push, so no buffer is queued after
            // USB ports are locked out. The buffer then returns to the pool below, outside this
            // block.
            if (IsPortTypeLockedOut(kAcpPortTypeUSB)) return;
            port->m_receivedBuffers.push_back(buffer);
            queued = true;
        });
        if (!queued) port->pushFree(buffer);
        port->signalData();
    } else {
        port->pushFree(buffer);
    }
    IssueBulkReads(port, received);
}

// Takes queued buffers until none is left, and waits on the semaphore only then. Surplus permits
// merely cause an extra pass that finds nothing. While the port is locked out, queued buffers stay
// where they are.
void PortReceiveThread(CAcpPortUSBHost *port) {
    while (!port->m_stopping) {
        AcpUsbDataStruct *buffer = nullptr;
        port->m_queueQueue->sync([&] {
            if (port->m_receivedBuffers.empty() || IsPortLockedOut(port)) return;
            buffer = port->m_receivedBuffers.front();
            port->m_receivedBuffers.pop_front();
        });
        if (buffer) {
            // During this call the buffer is in neither the queue nor the free stack, so no read
            // can overwrite its data.
            PortReceiveData(port, buffer->data, buffer->length, kAcpUSBHostFrameTimeoutMs);
            port->pushFree(buffer);
        } else {
            port->m_dataSemaphore.acquire();
        }
    }
}

// --- starting and stopping ----------------------------------------------------------

dr::IOReturn AcpUSBHostReadPipes(dr::USBInterface &interface, AcpUSBHostPipes *pipes) {
    *pipes = {};
    // After an error the record keeps the pipes found so far, so only a success status means that
    // it is complete.
    uint8_t count = 0;
    if (dr::IOReturn s = interface.getNumEndpoints(&count); s != dr::kIOReturnSuccess) return s;
    // Pipe 0 is the device's control pipe.
    for (uint8_t ref = 1; ref <= count; ++ref) {
        dr::USBPipeProperties p;
        if (dr::IOReturn s = interface.getPipeProperties(ref, &p); s != dr::kIOReturnSuccess) return s;
        if (p.transferType == dr::kUSBInterrupt && p.direction == dr::kUSBIn) {
            pipes->interruptPipe = ref;
            pipes->interruptMaxPacket = p.maxPacketSize;
        } else if (p.transferType == dr::kUSBBulk && p.direction == dr::kUSBIn) {
            pipes->bulkInPipe = ref;
            pipes->bulkInMaxPacket = p.maxPacketSize;
        } else if (p.transferType == dr::kUSBBulk && p.direction == dr::kUSBOut) {
            pipes->bulkOutPipe = ref;
            pipes->bulkOutMaxPacket = p.maxPacketSize;
        }
    }
    return dr::kIOReturnSuccess;
}

namespace {

// Shared by the starting thread and the port thread. First the port goes one way, then the
// std::thread object goes the other; the shared_ptr keeps this alive until both are done.
struct Handover {
    std::mutex mutex;
    std::condition_variable cv;
    CAcpPortUSBHost *port = nullptr;
    bool made = false;
    bool threadHandedOver = false;
};

}  // namespace

// Waits until the constructor has finished on the new thread, so the caller blocks for that long.
// The new thread then waits in turn until m_portThread is set; otherwise the port could be deleted
// while this function still writes to it.
AcpTransport *StartUSBHostPort(std::shared_ptr<dr::USBInterface> interface, uint8_t speed, uint8_t interruptPipe,
                               uint8_t bulkInPipe, uint8_t bulkOutPipe, uint16_t interruptMaxPacket,
                               uint16_t bulkInMaxPacket, uint16_t bulkOutMaxPacket) {
    AcpUSBHostCreationRecord record;
    record.interface = std::move(interface);
    record.queue = Queue::createSerial(kAcpUSBHostPortQueueName);
    record.speed = speed;
    record.interruptPipe = interruptPipe;
    record.bulkInPipe = bulkInPipe;
    record.bulkOutPipe = bulkOutPipe;
    record.interruptMaxPacket = interruptMaxPacket;
    record.bulkInMaxPacket = bulkInMaxPacket;
    record.bulkOutMaxPacket = bulkOutMaxPacket;

    auto handover = std::make_shared<Handover>();
    std::thread thread;
    try {
        thread = std::thread([record, handover] {
            auto *port = new CAcpPortUSBHost(record);
            std::unique_lock lock(handover->mutex);
            handover->port = port;
            handover->made = true;
            handover->cv.notify_all();
            handover->cv.wait(lock, [&] { return handover->threadHandedOver; });
            lock.unlock();
            PortReceiveThread(port);
            // Off the list before the owner queue deletes it: a request that
            // holds the list and waits for the owner queue cannot be kept waiting.
            RemovePortFromList(port);
            // A copy of its own, because the port and its reference to the queue may be gone
            // before async returns.
            auto owner = port->m_ownerQueue;
            owner->async([port] { delete port; });
        });
    } catch (const std::system_error &) {
        return nullptr;
    }
    std::unique_lock lock(handover->mutex);
    handover->cv.wait(lock, [&] { return handover->made; });
    CAcpPortUSBHost *port = handover->port;
    // A port that could not start ends on its own: it is no one's to list.
    const bool failed = port->m_stopping;
    // The mutex is still held here, so the port thread cannot go on and delete the port. After the
    // return only the pointer value is used.
    port->m_portThread = std::move(thread);
    handover->threadHandedOver = true;
    handover->cv.notify_all();
    return failed ? nullptr : port;
}

// Returns at once and ignores null and ports of other types. The stop runs on the owner queue, so
// it does not interrupt a PortTransmitData call in progress.
void StopUSBHostPort(AcpTransport *port) {
    if (!port || port->GetPortType() != kAcpPortTypeUSB) return;
    auto *host = dynamic_cast<CAcpPortUSBHost *>(port);
    if (!host) return;
    host->m_ownerQueue->async([host] {
        // Set before the semaphore is released, so the receive loop sees it when it wakes; in the
        // other order it could go back to waiting.
        host->m_stopping = true;
        host->signalData();
    });
}

size_t USBHostPortCount() {
    return gPortCount.load();
}

}  // namespace accessory
