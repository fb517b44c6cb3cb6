#pragma once
// The key store's client: one connection to corvel-keystored per process,
// one call per operation (selectors and codes in keystore.h).
//
// Request:  {"selector": UInt, "inputs": [UInt | Data, …], "structure": Data,
//            "structureCapacity": UInt}
// Reply:    {"return": UInt, "outputs": [UInt, …], "structure": Data}
// Register: {"request": "setNotificationPort", "reference": UInt}
// Event:    {"event": UInt, "arguments": [UInt, UInt]}   (one-way, from the store)
//
// The store never answers more structure bytes than the capacity the caller
// gave; a reply that does is refused with kKeyStoreBadReply. Secrets given
// as inputs are wiped from the client's own copies after the call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/keystore.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::keystore {

using crypto::ByteView;

// One input of a call: a scalar or a byte string.
class Argument {
  public:
    // An unsigned value or address-free scalar, zero-extended.
    static Argument value(uint64_t v) { return Argument(v); }
    // A signed 32-bit value (a handle, a user, a length), sign-extended.
    static Argument handle(int32_t v) { return Argument(static_cast<uint64_t>(static_cast<int64_t>(v))); }
    // A byte string: a passcode, a secret, a key.
    static Argument bytes(ByteView b) { return Argument(crypto::SecretBytes(b)); }

    bool isScalar() const { return std::holds_alternative<uint64_t>(v_); }
    uint64_t scalar() const { return isScalar() ? std::get<uint64_t>(v_) : 0; }
    ByteView data() const { return isScalar() ? ByteView() : std::get<crypto::SecretBytes>(v_).view(); }

  private:
    explicit Argument(uint64_t v) : v_(v) {}
    explicit Argument(crypto::SecretBytes b) : v_(std::move(b)) {}
    std::variant<uint64_t, crypto::SecretBytes> v_;
};

struct CallOutput {
    std::vector<uint64_t> scalars;
    Bytes structure;
};

class Client {
  public:
    static Client &shared();

    // The operation's return code; outputs in output (when given).
    uint32_t call(uint32_t selector, const std::vector<Argument> &inputs, std::optional<ByteView> structure = {},
                  CallOutput *output = nullptr, size_t structureCapacity = kMaxStructureSize);

    using EventHandler = std::function<void(uint32_t event, uint32_t argument0, uint32_t argument1)>;
    // Events numbered reference go to the handler on queue, also after the
    // store restarts (the registration is sent again).
    uint32_t setNotificationPort(uint32_t reference, std::shared_ptr<dispatch::Queue> queue, EventHandler handler);
    // Events of that number are no longer delivered to this process.
    void removeNotificationPort(uint32_t reference);

  private:
    Client() = default;
    std::shared_ptr<ipc::Connection> connectionLocked();
    void registerAllLocked();
    void dropIfInvalid(const std::shared_ptr<ipc::Connection> &connection, const Value &event);
    void handleEvent(const Value &message);

    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
    std::string runtimeDir_;
    bool needsRegistration_ = false;
    struct Registration {
        std::shared_ptr<dispatch::Queue> queue;
        EventHandler handler;
    };
    std::map<uint32_t, Registration> registrations_;
};

// The key bag calls of an erase. Both return 0 or the key store's code.
// The device bag's class-D key is replaced, so files of class D no longer open.
int MKBDeviceObliterateClassDKey();
// A fresh device bag without a passcode becomes the system bag, as on a
// new data volume (volume: the mount path it is made for).
int MKBKeyBagCreateSystem(const Value *options, const std::string &volume);

}  // namespace platform::keystore
