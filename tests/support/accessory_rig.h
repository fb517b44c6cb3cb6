// An accessory on a client port, for end-to-end tests of accylinkd:
// accycarrierd and accylinkd run as processes, a client-port app
// (transport_client_app) carries the link bytes, and the test is the
// accessory behind the app, the link library's accessory-side peer with a
// certificate of the accessory test authorities.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accessory/link/packet.h"
#include "accessory/link/tests/link_peer.h"
#include "accessory/link/tests/queued_link_peer.h"
#include "accessory/session/message.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

// A message as the accessory puts it on the link.
platform::Bytes wire(const accessory::Acp2Message &m);
// The bytes of a message's parameter, or nothing when it has none by the ID.
std::optional<platform::Bytes> paramBytes(const accessory::Acp2Message &m, uint16_t id);
platform::Bytes param0(const accessory::Acp2Message &m);  // empty when absent
// A parameter read as 16 bits; 0xFFFF when absent.
uint16_t paramU16(const accessory::Acp2Message &m, uint16_t id);
// Message IDs as an identification list: big-endian, two bytes each.
platform::Bytes messageIDs(std::initializer_list<uint16_t> list);

// What an accessory on a client port declares at identification: the
// name, the messages it sends and receives (the device-information
// messages are always received) and the wireless in-car display link a
// client port carries. Tests add their own groups before sending it.
std::shared_ptr<accessory::Acp2Message> clientPortDeclaration(const std::string &name, platform::Bytes sent,
                                                              platform::Bytes received = {});

class AccessoryEndToEndTest : public ::testing::Test {
  protected:
    explicit AccessoryEndToEndTest(std::string portUUID) : portUUID_(std::move(portUUID)) {}

    // Writes the device facts, the accessory anchor and the entitlement
    // policy (the daemons, the client-port app and this test as an
    // accylinkd client, plus extraPolicy()), then starts both daemons and
    // the app.
    void SetUp() override;
    // On failure, prints the daemons' logs and the app's output.
    void TearDown() override;
    virtual std::map<std::string, platform::Value::Dictionary> extraPolicy() const { return {}; }

    // A line for the client-port app, and what it has said so far.
    void app(const std::string &line);
    std::vector<std::string> appSaid(const std::string &prefix) const;

    // The accessory on a new client port, with its link up; sessions beyond
    // the control session (ID 1) and the link commands it offers as given.
    void plugAccessory(uint8_t controlVersion, std::vector<accessory::Acp2PacketSessionInfo_st> moreSessions = {},
                       std::vector<uint8_t> linkCommands = {});

    // Runs f on the accessory's queue.
    template <class F>
    auto onAccessory(F f) {
        return accessory_.with(std::move(f));
    }
    void send(const accessory::Acp2Message &m);                          // on the control session
    void sendOnSession(uint8_t session, const platform::Bytes &bytes);  // raw, on any session
    // The bytes the device sent on a session, whole.
    platform::Bytes receivedOnSession(uint8_t session);

    // The control messages the device has sent the accessory, in order.
    std::vector<std::shared_ptr<accessory::Acp2Message>> fromDevice();
    std::vector<uint16_t> deviceIDs();
    // Waits until the device has sent the occurrence-th message with the ID.
    std::shared_ptr<accessory::Acp2Message> awaitFromDevice(uint16_t id, size_t occurrence = 1);

    // Sends the test accessory's certificate and answers the challenge with
    // the key of signer.
    void authenticate(const std::string &certificate, const std::string &signer);

    // accycarrierd's device UUID, as a client asks for it.
    std::string carrierUUID();
    // The connection and port accylinkd made for the accessory, from its log.
    std::optional<std::pair<uint32_t, uint64_t>> connectionAndPort();

    // The app quits and both daemons end cleanly on SIGTERM.
    void quit();

    TempRoot root_;
    LoggedProcess carrier_, link_;

  private:
    void pumpDeviceBytes();
    void stopPump();

    std::string portUUID_;
    std::string commands_, output_;
    std::mutex commandsMutex_;
    ChildProcess app_;
    accessory::test::QueuedLinkPeer accessory_;
    std::thread pump_;
    std::atomic<bool> stopPump_{false};
};

}  // namespace corvel::testing
