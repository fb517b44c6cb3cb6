#pragma once
// Fixtures of the port tests: a host that records what the ports send to
// accylinkd (and can hold the sender, to stall a port's worker), ports of
// any type, and link packets.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "accessory/transport/ports/transport.h"
#include "accessory/transport/ports/transport_host.h"
#include "platform/value/value.h"

namespace accessory::test {

using Bytes = std::vector<uint8_t>;

class RecordingHost : public AcpTransportHost {
  public:
    void sendMessageToAccylinkd(const platform::Value &message) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        messages_.push_back(message);
        changed_.notify_all();
    }
    bool isAccylinkdAvailable() override { return available; }
    void setHasAdaptor(bool hasAdaptor) override {
        std::lock_guard lock(mutex_);
        adaptor_.push_back(hasAdaptor);
    }

    // Senders wait while held.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        held_ = on;
        changed_.notify_all();
    }
    bool waitEntered(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    bool waitMessages(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
    }
    std::vector<platform::Value> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The bytes of every "dataArrived", joined.
    Bytes dataArrived() {
        std::lock_guard lock(mutex_);
        Bytes out;
        for (const auto &m : messages_) {
            if (m.get("requestType")->stringValue() != "dataArrived") continue;
            const Bytes *d = m.get("data")->asData();
            out.insert(out.end(), d->begin(), d->end());
        }
        return out;
    }
    std::vector<bool> adaptorChanges() {
        std::lock_guard lock(mutex_);
        return adaptor_;
    }

    bool available = true;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    size_t entered_ = 0;
    std::vector<platform::Value> messages_;
    std::vector<bool> adaptor_;
};

class TestPort : public AcpTransport {
  public:
    explicit TestPort(int type, int32_t portNumber = 3, int32_t managerNumber = 7, bool transient = true)
        : AcpTransport(portNumber, managerNumber), type_(type), transient_(transient) {}
    ~TestPort() override { leavePortList(); }
    int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool, const platform::Value &) override {
        sent.insert(sent.end(), bytes, bytes + length);
        return 0;
    }
    bool IsTransientPort() const override { return transient_; }
    int GetPortType() const override { return type_; }
    bool HasMacAddress() const override { return type_ == kAcpPortTypeBluetooth; }
    AcpMacAddress GetMacAddress() const override { return mac; }
    bool HasUSBDeviceID() const override { return type_ == kAcpPortTypeUSB; }
    uint64_t GetUSBDeviceID() const override { return 0x1234; }

    AcpMacAddress mac{1, 2, 3, 4, 5, 6};
    Bytes sent;

  private:
    int type_;
    bool transient_;
};

// A link packet with one-byte checksums.
inline Bytes linkPacket(uint8_t control, const Bytes &payload) {
    size_t len = 9 + (payload.empty() ? 0 : payload.size() + 1);
    Bytes p = {0xFF, 0x5A, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), control, 0x2B, 0x00, 0x00};
    uint8_t sum = 0;
    for (uint8_t b : p) sum += b;
    p.push_back(static_cast<uint8_t>(-sum));
    if (!payload.empty()) {
        sum = 0;
        for (uint8_t b : payload) sum += b;
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(static_cast<uint8_t>(-sum));
    }
    return p;
}

inline Bytes synPacket() { return linkPacket(0x80, {0x01, 0x08, 0x01, 0x00, 0x03, 0xE8, 0x00, 0x0A, 0x1E, 0x03}); }

}  // namespace accessory::test
