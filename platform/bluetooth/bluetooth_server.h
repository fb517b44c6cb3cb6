#pragma once
// The Bluetooth stack's core (bluetooth.h has the protocol): the simulated
// module and devices, the attached sessions and the events they hear.
// Everything runs on the server's serial queue. corvel-btd runs one; tests
// run one in process.

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth/bluetooth.h"
#include "platform/ipc/listener.h"

namespace platform::bluetooth {

class BluetoothServer : public std::enable_shared_from_this<BluetoothServer> {
  public:
    // Serves peers of the listener (whose events it takes over).
    static std::shared_ptr<BluetoothServer> createWithListener(std::shared_ptr<ipc::Listener> listener);
    ~BluetoothServer();

    // As the control requests, for the process that runs the server.
    void addDevice(const DeviceSpec &device);
    void cancel();

    struct Private {};
    BluetoothServer(Private, std::shared_ptr<ipc::Listener> listener);

  private:
    // Serial-node tokens handed out, with the session they went to: they
    // end with it.
    struct Token {
        Address address{};
        const ipc::Connection *peer = nullptr;
    };
    struct Device {
        DeviceState state;
        PairingKey key{};
        LinkKey linkKey{};  // valid while state.paired
        bool addedConnected = false;
        // The accessory-link profile's pty: the device's end, and the node
        // a session opens.
        std::shared_ptr<FileDescriptor> node;
        std::string nodePath;
    };
    struct Peer {
        std::shared_ptr<ipc::Connection> connection;
        bool session = false;
        std::string name;
        // The LE peripheral role (le_peripheral.h): "peripheral" or "pipes".
        std::string leRole;
        std::vector<std::string> leServices;
        std::vector<std::string> leAdvertisedServices;
        std::string leLocalName;
        bool leAdvertising = false;
        std::vector<std::string> leEndpoints;
    };
    // A central the control plays, pairing with one peripheral.
    struct Central {
        const ipc::Connection *peripheral = nullptr;
        uint32_t passkey = 0;  // never logged
        bool answered = false, accepted = false, paired = false, refused = false;
        bool unpairedByPeripheral = false;
        uint32_t answeredPasskey = 0;
        // A confirmation waiting for the peripheral's answer.
        std::shared_ptr<ipc::Connection> waiting;
        Value waitingReply;
        uint32_t typedPasskey = 0;
    };
    struct LEPipe {
        const ipc::Connection *manager = nullptr;
        std::string peer;
    };

    void serve(const std::shared_ptr<ipc::Connection> &peer);
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void handleSession(Peer &peer, const std::string &type, const Value &message, Value &reply);
    void handleControl(const std::string &type, const Value &message, Value &reply);
    void handleLE(Peer &peer, const std::string &type, const Value &message, Value &reply);
    void handleLEControl(const std::shared_ptr<ipc::Connection> &connection, const std::string &type, const Value &message, Value &reply);
    void settlePairing(const std::string &id, Central &central);
    int64_t leState() const;
    Peer *findPeer(const ipc::Connection *connection);
    void setConnected(Device &device, uint32_t services);
    void setPower(bool on);
    void makeNode(Device &device);
    void forgetTokens(const std::function<bool(const Token &)> &match);
    void broadcast(const Value &event);
    // The stored link keys, in a file only this user may read.
    void loadLinkKeys();
    bool saveLinkKeys();
    void peerGone(const ipc::Connection *peer);

    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    // On queue_.
    std::map<Address, Device> devices_;
    std::vector<Peer> peers_;
    std::map<std::string, Token> tokens_;
    std::map<std::string, Central> centrals_;
    std::map<std::string, LEPipe> pipes_;
    bool powered_ = true;
    bool cancelled_ = false;
};

}  // namespace platform::bluetooth
