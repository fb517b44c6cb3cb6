#pragma once
// Stand-ins for the connection and the port in the session layer's tests,
// and a fresh data root per test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accessory/link/packet.h"
#include "accessory/session/connection.h"
#include "accessory/session/port.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"

namespace accessory::testing {

using platform::dispatch::Queue;

// Waits until the condition holds, at most the time-out.
template <class F>
bool waitFor(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fresh CORVEL_ROOT, with no notification broker to start.
class ScopedRoot {
  public:
    ScopedRoot() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/accessory-session-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        root_ = mkdtemp(buf.data()) ? buf.data() : "";
        setenv("CORVEL_ROOT", root_.c_str(), 1);
        unsetenv("CORVEL_RUNTIME_DIR");
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    }
    ~ScopedRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("CORVEL_ROOT");
        unsetenv("CORVEL_NOTIFYD");
    }
    const std::string &path() const { return root_; }

  private:
    std::string root_;
};

struct SentData {
    uint8_t sessionID;
    std::vector<uint8_t> bytes;
    bool notifying;
    bool onMainQueue;
};

class TestConnection : public Acp2Connection {
  public:
    std::shared_ptr<Queue> mainQueue = Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    std::map<uint8_t, int32_t> serviceTypes{{1, 0}, {2, 2}, {3, 3}, {4, 1}};
    std::atomic<int32_t> identState{6};
    std::atomic<int32_t> authState{0};
    std::atomic<bool> authStatus{false};
    std::set<uint16_t> sentByAccessory, rcvdByAccessory;
    std::shared_ptr<Acp2Session> control;
    std::atomic<bool> sendSucceeds{true};

    std::mutex mutex;
    std::vector<SentData> sent;
    std::vector<std::pair<int, std::vector<uint8_t>>> processed;  // service type, payload
    Acp2ConnectionSendCompletion lastNotify;
    void *lastContext = nullptr;
    std::shared_ptr<Queue> lastQueue;

    int32_t serviceTypeForSessionID(uint8_t id) override {
        auto it = serviceTypes.find(id);
        return it == serviceTypes.end() ? -1 : it->second;
    }
    std::shared_ptr<Queue> MainQueue() override { return mainQueue; }
    std::shared_ptr<Acp2Session> ControlSession() override { return control; }
    int32_t identificationState() override { return identState; }
    int32_t authenticationState() override { return authState; }
    bool hasAuthStatus() override { return authStatus; }
    bool isMessageSentByAccessory(uint16_t id) override { return sentByAccessory.count(id) > 0; }
    bool isMessageRcvdByAccessory(uint16_t id) override { return rcvdByAccessory.count(id) > 0; }

    bool SendDataForSessionDataLen(uint8_t sid, const uint8_t *data, uint32_t len) override {
        std::lock_guard lock(mutex);
        sent.push_back({sid, {data, data + len}, false, mainQueue->isCurrent()});
        return sendSucceeds;
    }
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t sid, const uint8_t *data, uint32_t len,
                                                              Acp2ConnectionSendCompletion notify, void *context,
                                                              std::shared_ptr<Queue> queue) override {
        std::lock_guard lock(mutex);
        sent.push_back({sid, {data, data + len}, true, mainQueue->isCurrent()});
        lastNotify = std::move(notify);
        lastContext = context;
        lastQueue = std::move(queue);
        return sendSucceeds;
    }
    bool record(int type, const uint8_t *data, uint32_t len) {
        std::lock_guard lock(mutex);
        processed.emplace_back(type, std::vector<uint8_t>(data, data + len));
        return true;
    }
    bool ProcessControlSessionDataLen(uint8_t, const uint8_t *d, uint32_t n) override { return record(0, d, n); }
    bool ProcessBufferSessionDataLen(uint8_t, const uint8_t *d, uint32_t n) override { return record(1, d, n); }
    bool ProcessEASessionDataLen(uint8_t, const uint8_t *d, uint32_t n) override { return record(2, d, n); }
    bool ProcessTestSessionDataLen(uint8_t, const uint8_t *d, uint32_t n) override { return record(3, d, n); }

    std::vector<SentData> sentSoFar() {
        mainQueue->sync([] {});  // every queued transmit has run
        std::lock_guard lock(mutex);
        return sent;
    }
};

class TestPort : public Acp2Port {
  public:
    std::shared_ptr<Queue> mainQ = Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    std::atomic<bool> shuttingDown{false};
    uint64_t portID = 0x1234;
    std::string name = "Acp2Port-USB";
    mutable std::mutex mutex;
    std::shared_ptr<Acp2Connection> connection;

    uint64_t PortID() const override { return portID; }
    std::string Name() const override { return name; }
    std::shared_ptr<Queue> MainQ() const override { return mainQ; }
    bool ShuttingDown() const override { return shuttingDown; }
    std::shared_ptr<Acp2Connection> Connection() const override {
        std::lock_guard lock(mutex);
        return connection;
    }
    void setConnection(std::shared_ptr<Acp2Connection> c) override {
        std::lock_guard lock(mutex);
        connection = std::move(c);
    }
};

// A link packet in memory: one-byte checksums, the given header fields and payload.
struct TestPacket {
    TestPacket(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session, std::vector<uint8_t> payload) {
        const uint8_t header[9] = {0xFF, 0x5A, 0, 0, control, seq, ack, session, 0xAB};
        bytes.resize(9 + payload.size());
        std::copy(header, header + 9, bytes.begin());
        std::copy(payload.begin(), payload.end(), bytes.begin() + 9);
        packet.pckData.hdr = bytes.data();
        packet.pckData.data = bytes.data() + 9;
        packet.dataLen = static_cast<uint16_t>(payload.size());
        packet.packetLen = static_cast<uint16_t>(bytes.size() + (payload.empty() ? 0 : 1));
        packet.payloadChecksum = static_cast<uint16_t>(payload.size() * 3);
        packet.checksumType = kAcp2PacketChecksumTypeOneByte;
    }
    std::vector<uint8_t> bytes;
    Acp2Packet_st packet{};
};

}  // namespace accessory::testing
