// The device-registry HCI transport: the kernel service "OvrinBTHci"
// carries HCI packets as items on numbered pipes.
#include <algorithm>
#include <cstring>

#include "platform/devreg/devreg.h"
#include "platform/log/log.h"
#include "tools/radioconsole/transport.h"

namespace tools {
namespace {

namespace dr = platform::devreg;

constexpr const char *kHciService = "OvrinBTHci";
constexpr uint32_t kMethodOpen = 0, kMethodClose = 1, kMethodWrite = 2, kMethodRead = 3;
constexpr size_t kDescriptorSize = 16, kResultSize = 8, kItemHeader = 4;

struct Connection {
    dr::io_service_t service = dr::IO_OBJECT_NULL;
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    bool open = false;
    uint8_t writeSeq = 0;
    uint8_t readSeq = 0;
};
Connection gHci;

void put32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
int32_t get32(const uint8_t *at) {
    return static_cast<int32_t>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24);
}

// One pipe descriptor; the buffer sits at offset after the descriptors.
void describe(uint8_t *d, uint8_t pipe, uint8_t items, uint32_t size, uint32_t offset) {
    memset(d, 0, kDescriptorSize);
    d[0] = pipe;
    d[1] = items;
    put32(d + 4, size);
    put32(d + 8, offset);
}

int ovrinbt_hci_write(uint8_t descriptors, const uint8_t *structure, size_t size) {
    if (!gHci.open) {
        hci_log().error("ovrinbt_hci_write: Not opened\n");
        return 5;
    }
    uint8_t results[kResultSize * 8] = {};
    size_t resultSize = kResultSize * descriptors;
    const dr::IOReturn status = dr::IOConnectCallStructMethod(gHci.connect, kMethodWrite, structure, size, results,
                                                              &resultSize);
    if (status != dr::kIOReturnSuccess) {
        hci_log().error("ovrinbt_hci_write: IOConnectCallMethod returned (0x%08X, %s)\n", static_cast<unsigned>(status),
                        ovrinbt_error_name(status));
        return status;
    }
    bool failed = false;
    for (uint8_t i = 0; i < descriptors; ++i) {
        const uint8_t *r = results + i * kResultSize;
        const int32_t result = (i + 1) * kResultSize <= resultSize ? get32(r + 4) : dr::kIOReturnIOError;
        if (result == 0) continue;
        const uint8_t *d = structure + i * kDescriptorSize;
        if (result == dr::kIOReturnNoSpace) {
            hci_log().info("ovrinbt_hci_write: write to discardable pipe %d failed with no space, written %d out of %d packets\n",
                           d[0], r[0], d[1]);
            continue;
        }
        failed = true;
        if (result == dr::kIOReturnIOError)
            hci_log().error("ovrinbt_hci_write: write to non-discardable pipe %d failed with no space, written %d out of %d packets\n",
                            d[0], r[0], d[1]);
        else
            hci_log().error("ovrinbt_hci_write: write to pipe %d failed with (0x%08X, %s)\n", d[0],
                            static_cast<unsigned>(result), ovrinbt_error_name(result));
    }
    return failed ? 5 : 0;
}

int ovrinbt_hci_read(const uint8_t *structure, size_t size, uint8_t *out, size_t *outSize) {
    if (!gHci.open) {
        hci_log().error("ovrinbt_hci_read: Not opened\n");
        return 5;
    }
    for (;;) {
        size_t got = *outSize;
        const dr::IOReturn status = dr::IOConnectCallStructMethod(gHci.connect, kMethodRead, structure, size, out, &got);
        if (status == dr::kIOReturnAborted) {
            hci_log().error("ovrinbt_hci_read: method kOvrinBTHciRead was aborted by signal! Read again\n");
            continue;
        }
        if (status != dr::kIOReturnSuccess) {
            hci_log().error("ovrinbt_hci_read: IOConnectCallMethod returned (0x%08X, %s)\n",
                            static_cast<unsigned>(status), ovrinbt_error_name(status));
            return status;
        }
        *outSize = got;
        return 0;
    }
}

int registry_write_packet(int, const uint8_t *bytes, size_t count) {
    if (count > kOvrinBTMaxPacket) return 1;
    // One item in a buffer of the size the service expects, or of the
    // packet when it is longer.
    const size_t bufferSize = std::max<size_t>(kOvrinBTWriteBufferSize, kItemHeader + count);
    std::vector<uint8_t> structure(kDescriptorSize + bufferSize, 0);
    describe(structure.data(), kOvrinBTWritePipe, 1, static_cast<uint32_t>(bufferSize), 0);
    uint8_t *item = structure.data() + kDescriptorSize;
    item[0] = static_cast<uint8_t>(count);
    item[1] = static_cast<uint8_t>(count >> 8);
    item[2] = gHci.writeSeq++;
    item[3] = 0;
    memcpy(item + kItemHeader, bytes, count);
    return ovrinbt_hci_write(1, structure.data(), structure.size()) == 0 ? 0 : -1;
}

int registry_write_bytes(int, const uint8_t *, size_t) { return -1; }
bool registry_readable(int) { return false; }
int registry_set_speed(int, uint32_t) { return -1; }
int registry_nothing(int) { return 0; }

int registry_send_command(int fd, const uint8_t *command, size_t count) {
    std::vector<uint8_t> packet(count + 1);
    packet[0] = 0x01;
    memcpy(packet.data() + 1, command, count);
    return registry_write_packet(fd, packet.data(), packet.size());
}

int registry_close(int) {
    ovrinbt_hci_close();
    transport().open = false;
    return 0;
}

constexpr TransportOps kRegistryOps = {registry_write_bytes, registry_write_packet, registry_readable,
                                       registry_send_command, ovrinbt_io_get_hci_event, registry_set_speed,
                                       registry_close, registry_nothing, registry_nothing};

}  // namespace

const platform::log::Handle &hci_log() {
    static const platform::log::Handle handle("com.ovrin.bluetooth", "ovrinbt_hci");
    return handle;
}

const platform::log::Handle &mgmt_log() {
    static const platform::log::Handle handle("com.ovrin.bluetooth", "ovrinbt_mgmt");
    return handle;
}

const char *ovrinbt_error_name(int code) {
    switch (static_cast<uint32_t>(code)) {
    case 0: return "kIOReturnSuccess";
    case 5: return "KERN_FAILURE";
    case 0xE00002BD: return "kIOReturnNoMemory";
    case 0xE00002C2: return "kIOReturnBadArgument";
    case 0xE00002CA: return "kIOReturnIOError";
    case 0xE00002CD: return "kIOReturnNotOpen";
    case 0xE00002CE: return "kIOReturnNotReadable";
    case 0xE00002CF: return "kIOReturnNotWritable";
    case 0xE00002D7: return "kIOReturnOffline";
    case 0xE00002DB: return "kIOReturnNoSpace";
    case 0xE00002E9: return "kIOReturnDeviceError";
    case 0xE00002EB: return "kIOReturnAborted";
    case 0xE00002F0: return "kIOReturnNotFound";
    default: return "UNKNOWN";
    }
}

int ovrinbt_hci_connect() {
    if (gHci.connect != dr::IO_OBJECT_NULL) return 0;
    // Waits, without a time-out, for the service to appear.
    auto port = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    platform::dispatch::RunLoop &loop = platform::dispatch::RunLoop::current();
    dr::IONotificationPortSetRunLoop(port, loop);
    dr::io_iterator_t iterator = dr::IO_OBJECT_NULL;
    const dr::IOReturn status = dr::IOServiceAddMatchingNotification(
        port, dr::kIOFirstMatchNotification, dr::IOServiceNameMatching(kHciService),
        [&loop](dr::io_iterator_t) {
            hci_log().notice("DeviceFoundCB: releasing waiting thread\n");
            loop.stop();
        },
        &iterator);
    if (status != dr::kIOReturnSuccess) {
        hci_log().error("ovrinbt_hci_connect: IOServiceAddMatchingNotification returned 0x%08X\n",
                        static_cast<unsigned>(status));
        dr::IONotificationPortDestroy(port);
        return status;
    }
    dr::io_service_t service;
    while ((service = dr::IOIteratorNext(iterator)) == dr::IO_OBJECT_NULL) {
        hci_log().notice("ovrinbt_hci_connect: Couldn't find %s service, waiting for first match\n", kHciService);
        loop.run();
    }
    dr::IOObjectRelease(iterator);
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    const dr::IOReturn opened = dr::IOServiceOpen(service, 0, &connect);
    dr::IONotificationPortDestroy(port);
    if (opened != dr::kIOReturnSuccess) {
        hci_log().error("ovrinbt_hci_connect: IOServiceOpen returned 0x%08X\n", static_cast<unsigned>(opened));
        dr::IOObjectRelease(service);
        return opened;
    }
    gHci.service = service;
    gHci.connect = connect;
    hci_log().notice("ovrinbt_hci_connect: Service %s connected!\n", kHciService);
    return 0;
}

int ovrinbt_hci_open() {
    if (gHci.open) return 0;
    if (const int connected = ovrinbt_hci_connect(); connected != 0) {
        hci_log().error("ovrinbt_hci_open: ovrinbt_hci_connect returned 0x%08X\n", static_cast<unsigned>(connected));
        return connected;
    }
    const dr::IOReturn status = dr::IOConnectCallScalarMethod(gHci.connect, kMethodOpen, nullptr, 0, nullptr, nullptr);
    if (status != dr::kIOReturnSuccess) {
        hci_log().error("ovrinbt_hci_open: IOConnectCallMethod returned (0x%08X, %s)\n", static_cast<unsigned>(status),
                        ovrinbt_error_name(status));
        return status;
    }
    hci_log().notice("ovrinbt_hci_open: Service %s opened!\n", kHciService);
    gHci.open = true;
    gHci.writeSeq = 0;
    gHci.readSeq = 0;
    return 0;
}

int ovrinbt_hci_close() {
    if (!gHci.open) {
        hci_log().error("ovrinbt_hci_close: Not opened\n");
        return 5;
    }
    gHci.open = false;
    const dr::IOReturn status = dr::IOConnectCallScalarMethod(gHci.connect, kMethodClose, nullptr, 0, nullptr, nullptr);
    if (status != dr::kIOReturnSuccess)
        hci_log().error("ovrinbt_hci_close: IOConnectCallMethod returned (0x%08X, %s), closing connection\n",
                        static_cast<unsigned>(status), ovrinbt_error_name(status));
    dr::IOServiceClose(gHci.connect);
    dr::IOObjectRelease(gHci.service);
    gHci.connect = dr::IO_OBJECT_NULL;
    gHci.service = dr::IO_OBJECT_NULL;
    hci_log().notice("ovrinbt_hci_close: Service %s closed and disconnected!\n", kHciService);
    return status;
}

int ovrinbt_open_transport() {
    const int status = ovrinbt_hci_open();
    if (status != 0) return status;
    TransportRecord &record = transport();
    record.name = "OvrinBT HCI device";
    record.descriptor = 0;
    record.ops = kRegistryOps;
    record.open = true;
    return 0;
}

int ovrinbt_io_get_hci_event(int, uint8_t *buffer, size_t capacity, size_t *length) {
    uint8_t descriptor[kDescriptorSize];
    describe(descriptor, kOvrinBTEventPipe, 1, kOvrinBTReadBufferSize, 0);
    uint8_t out[kResultSize + kOvrinBTReadBufferSize] = {};
    size_t outSize = sizeof out;
    if (ovrinbt_hci_read(descriptor, sizeof descriptor, out, &outSize) != 0) return -1;
    return ovrinbt_event_from_read(out, outSize, buffer, capacity, length, &gHci.readSeq);
}

int ovrinbt_event_from_read(const uint8_t *out, size_t outSize, uint8_t *buffer, size_t capacity, size_t *length,
                            uint8_t *expectedSeq) {
    const uint8_t items = outSize >= kResultSize ? out[0] : 0;
    if (items != 1 || outSize < kResultSize + kItemHeader) {
        hci_log().error("ovrinbt_io_get_hci_event: num_items mismatch, expected 1 received %d\n", items);
        return -1;
    }
    const uint8_t *item = out + kResultSize;
    const uint8_t seq = item[2];
    if (seq != *expectedSeq) {
        hci_log().error("ovrinbt_io_get_hci_event: seq_num[pipe=%d] mismatch, expected %d received %d\n",
                        kOvrinBTEventPipe, *expectedSeq, seq);
        hci_log().error("ovrinbt_io_get_hci_event: resetting next seq_num to %d\n", static_cast<uint8_t>(seq + 1));
    }
    *expectedSeq = static_cast<uint8_t>(seq + 1);
    // The item holds the packet-type byte and then the event; an item
    // claiming more than its buffer holds is cut to the buffer.
    const size_t room = std::min<size_t>(kOvrinBTReadBufferSize, outSize - kResultSize) - kItemHeader;
    const size_t itemLength = std::min(static_cast<size_t>(item[0] | item[1] << 8), room);
    if (itemLength == 0) {
        hci_log().error("ovrinbt_io_get_hci_event: num_items mismatch, expected 1 received %d\n", 0);
        return -1;
    }
    size_t eventLength = itemLength - 1;
    if (eventLength > capacity) {
        hci_log().error("ovrinbt_io_get_hci_event: retlen %ld is bigger then maxsize %ld, triming...\n",
                        static_cast<long>(eventLength), static_cast<long>(capacity));
        eventLength = capacity;
    }
    memcpy(buffer, item + kItemHeader + 1, eventLength);
    // Callers read the parameter length the event states; it cannot exceed what was copied.
    if (length) *length = eventLength >= 2 ? std::min<size_t>(buffer[1], eventLength - 2) : 0;
    return 0;
}

void reset_ovrinbt() {
    if (gHci.connect != dr::IO_OBJECT_NULL) dr::IOServiceClose(gHci.connect);
    if (gHci.service != dr::IO_OBJECT_NULL) dr::IOObjectRelease(gHci.service);
    gHci = Connection();
}

}  // namespace tools
