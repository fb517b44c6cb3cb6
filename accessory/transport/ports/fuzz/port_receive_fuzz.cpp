// Chunks of any bytes through the receive path, in the form each port
// hands them over: the first byte picks the port, the second seeds the
// chunk sizes (and, for a serial line, when its port starts). Whatever
// arrives, nothing is forwarded that was not received, and what waits for
// protocol detection stays bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "accessory/transport/ports/bluetooth_port.h"
#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/devreg_port.h"
#include "accessory/transport/ports/transport.h"
#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/ports/usb_host_port.h"

namespace {

class CountingHost : public accessory::AcpTransportHost {
  public:
    void sendMessageToAccylinkd(const platform::Value &message) override {
        if (const platform::Bytes *d = message.get("data") ? message.get("data")->asData() : nullptr)
            forwarded += d->size();
    }
    bool isAccylinkdAvailable() override { return true; }
    void setHasAdaptor(bool) override {}
    size_t forwarded = 0;
};

class FuzzPort : public accessory::AcpTransport {
  public:
    explicit FuzzPort(int type) : AcpTransport(0, 0), type_(type) {}
    ~FuzzPort() override { leavePortList(); }
    int32_t PortTransmitData(const uint8_t *, size_t, bool, const platform::Value &) override { return 0; }
    bool IsTransientPort() const override { return true; }
    int GetPortType() const override { return type_; }
    bool HasMacAddress() const override { return type_ == accessory::kAcpPortTypeBluetooth; }

  private:
    int type_;
};

struct Form {
    int type;
    size_t maxChunk;
    uint32_t timeoutMs;
};

// Bluetooth reads its node 1024 bytes at a time without a framing time-out;
// a client port takes what its client relays, up to 16 bits of length; a
// serial line hands over up to 1024 bytes behind a 16-bit count, held
// until its port starts; a USB host port hands over each completed bulk
// read, up to 64 KiB at high speed.
constexpr Form kForms[] = {
    {accessory::kAcpPortTypeBluetooth, accessory::kAcpBTReceiveBufferSize, 0},
    {accessory::kAcpPortTypeClientPort, 65535, accessory::kACPClientPortFrameTimeoutMs},
    {accessory::kAcpPortTypeSerial, 1024, accessory::kAcpDevRegFrameTimeoutMs},
    {accessory::kAcpPortTypeUSB, 65536, accessory::kAcpUSBHostFrameTimeoutMs},
};

// One serial port for the run (its service is not in any registry here),
// made as new as a fresh one for each input.
accessory::CAcpPortDevReg &serialPort() {
    static auto *port = new accessory::CAcpPortDevReg(3, 1);
    port->m_bStarted = false;
    port->m_pendingData.clear();
    port->m_pPacket.reset();
    accessory::ResetProtocolDetection(port);
    return *port;
}

void feedSerial(const uint8_t *data, size_t size, uint32_t seed, const CountingHost &host) {
    accessory::CAcpPortDevReg &port = serialPort();
    // Started after a few chunks, or (past the last one) never.
    const unsigned startAfter = seed % 5;
    std::vector<uint8_t> buffer(2 + 1024);
    size_t fed = 0;
    for (unsigned chunks = 0; fed < size; ++chunks) {
        if (chunks == startAfter && !port.m_bStarted) {
            // What StartPort does to the receive path: frame what was held.
            port.m_bStarted = true;
            accessory::PortReceiveData(&port, nullptr, 0, accessory::kAcpDevRegFrameTimeoutMs);
        }
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = std::min<size_t>(size - fed, 1 + (seed >> 8) % 1024);
        const uint16_t count = static_cast<uint16_t>(chunk);
        std::memcpy(buffer.data(), &count, sizeof count);
        std::memcpy(buffer.data() + 2, data + fed, chunk);
        accessory::PortReceiveBuffer(buffer.data(), &port);
        fed += chunk;
        if (host.forwarded > fed) std::abort();
        if (port.m_pendingData.size() > 128 * 1024) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static auto host = [] {
        auto h = std::make_shared<CountingHost>();
        accessory::AcpTransportSetHost(h);
        return h;
    }();
    host->forwarded = 0;
    const Form &form = kForms[data[0] % std::size(kForms)];
    uint32_t seed = data[1];
    data += 2;
    size -= 2;
    if (form.type == accessory::kAcpPortTypeSerial) {
        feedSerial(data, size, seed, *host);
        return 0;
    }
    FuzzPort port(form.type);
    size_t fed = 0;
    while (fed < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = std::min(size - fed, 1 + (seed >> 8) % form.maxChunk);
        accessory::PortReceiveData(&port, data + fed, chunk, form.timeoutMs);
        fed += chunk;
        if (host->forwarded > fed) std::abort();
        if (port.m_pendingData.size() > 128 * 1024) std::abort();
    }
    return 0;
}
