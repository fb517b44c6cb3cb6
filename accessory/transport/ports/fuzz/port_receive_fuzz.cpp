// Chunks of any bytes through the receive path, in the form each port
// hands them over: the first byte picks the port and seeds the chunk
// sizes. Whatever arrives, nothing is forwarded that was not received, and
// what waits for protocol detection stays bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "accessory/transport/ports/bluetooth_port.h"
#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/transport.h"
#include "accessory/transport/ports/transport_host.h"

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
// a client port takes what its client relays, up to 16 bits of length.
constexpr Form kForms[] = {
    {accessory::kAcpPortTypeBluetooth, accessory::kAcpBTReceiveBufferSize, 0},
    {accessory::kAcpPortTypeClientPort, 65535, accessory::kACPClientPortFrameTimeoutMs},
};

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
