#pragma once
// The Bluetooth LE peripheral role of the stack (corvel-btd): the
// peripheral manager (a primary service, advertising it under a local
// name), its pairing agent (a central's pairing request with the passkey
// to show, the answer, completion, failure with a code, unpairing) and the
// pipe manager (named endpoints a central opens as pipes, each with an
// output byte stream). There is no radio: the phone's central is played
// by the control requests at the end of this file.
//
// Managers talk to the stack on a connection of their own; their delegates
// hear every event on the manager's queue (the main queue when none is
// given). Delegates are held weakly. A passkey travels only in events and
// answers and is never written to a log by the stack.
//
// Protocol (bluetooth.h's service; session entitlement):
//   "leAttach" {"role": "peripheral"|"pipes"} → {"result", "state"}
//   "leAddService" {"uuid"} → {"result"}
//   "leStartAdvertising" {"serviceUUIDs", "localName"} → {"result"}
//   "leStopAdvertising"
//   "leRespondPairing" {"peer", "type", "accept", "passkey"?}
//   "leUnpairPeer" {"peer"}
//   "leRegisterEndpoint" {"name", "type", "priority"} → {"result"}
//   "leUnregisterAllEndpoints" → {"result", "names"}
// Events: {"event": "leState", "state"}; to a peripheral
// "lePairingRequested" {"peer", "type", "passkey"}, "lePairingCompleted"
// {"peer"}, "lePairingFailed" {"peer", "code"}, "lePeerUnpaired" {"peer"};
// to a pipe manager "lePipeConnected" {"pipe", "endpoint", "peer", "fd"} and
// "lePipeDisconnected" {"pipe", "code"}.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::dispatch {
class FdSource;
}

namespace platform::bluetooth {

enum ManagerState : int64_t {
    kManagerStateUnknown = 0,
    kManagerStateUnsupported = 2,
    kManagerStatePoweredOff = 4,
    kManagerStatePoweredOn = 5,
};

// The pairing agent's request types and the key of the answer's passkey.
enum PairingType : int64_t {
    kPairingTypeJustWorks = 0,
    kPairingTypePasskeyEntry = 1,
    kPairingTypePasskeyDisplay = 3,
};
inline constexpr const char *kPairingAgentPasskeyKey = "passkey";
// The codes a failed pairing carries.
enum PairingErrorCode : int64_t {
    kPairingErrorPasskeyIncorrect = 0,
    kPairingErrorRefused = 3,
    kPairingErrorConnectionTimeout = 6,
};
inline constexpr const char *kPairingErrorDomain = "com.ovrin.platform.bluetooth.pairing";
inline constexpr const char *kPipeErrorDomain = "com.ovrin.platform.bluetooth.pipe";

// One decoded event of the stack, as the managers deliver it. Outside
// input: anything malformed decodes to kNone.
struct LEEvent {
    enum Kind {
        kNone,
        kState,
        kPairingRequested,
        kPairingCompleted,
        kPairingFailed,
        kPeerUnpaired,
        kPipeConnected,
        kPipeDisconnected,
    };
    Kind kind = kNone;
    int64_t state = kManagerStateUnknown;
    std::string peer;
    int64_t type = 0;
    uint32_t passkey = 0;  // 0 … 999999
    int64_t code = 0;
    std::string pipe, endpoint;
    std::shared_ptr<FileDescriptor> fd;
};
LEEvent decodeLEEvent(const Value &event);

class PeripheralManager;
class PairingAgent;
class PipeManager;
class Pipe;
class OutputStream;

class PeripheralManagerDelegate {
  public:
    virtual ~PeripheralManagerDelegate() = default;
    virtual void peripheralManagerDidUpdateState(PeripheralManager &manager) = 0;
    // error is null on success.
    virtual void peripheralManagerDidAddService(PeripheralManager &, const std::string & /*uuid*/, const Error * /*error*/) {}
    virtual void peripheralManagerDidStartAdvertising(PeripheralManager &, const Error * /*error*/) {}
};

class PairingAgentDelegate {
  public:
    virtual ~PairingAgentDelegate() = default;
    virtual void pairingAgentPeerDidRequestPairing(PairingAgent &agent, const std::string &peer, int64_t type,
                                                   uint32_t passkey) = 0;
    virtual void pairingAgentPeerDidCompletePairing(PairingAgent &agent, const std::string &peer) = 0;
    virtual void pairingAgentPeerDidFailToCompletePairing(PairingAgent &agent, const std::string &peer,
                                                          const Error &error) = 0;
    virtual void pairingAgentPeerDidUnpair(PairingAgent &agent, const std::string &peer) = 0;
};

class PipeManagerDelegate {
  public:
    virtual ~PipeManagerDelegate() = default;
    virtual void pipeManagerDidUpdateState(PipeManager &manager) = 0;
    virtual void pipeManagerDidRegisterEndpoint(PipeManager &, const std::string & /*name*/, const Error * /*error*/) {}
    virtual void pipeManagerDidUnregisterEndpoint(PipeManager &, const std::string & /*name*/) {}
    virtual void pipeManagerDidConnectPipe(PipeManager &, const std::shared_ptr<Pipe> &) {}
    virtual void pipeManagerDidDisconnectPipe(PipeManager &, const std::shared_ptr<Pipe> &, const Error * /*error*/) {}
};

// The stream events and states a delegate sees.
enum StreamEvent : uint32_t {
    kStreamEventNone = 0,
    kStreamEventOpenCompleted = 1,
    kStreamEventHasBytesAvailable = 2,
    kStreamEventHasSpaceAvailable = 4,
    kStreamEventErrorOccurred = 8,
    kStreamEventEndEncountered = 16,
};
enum StreamStatus : int64_t {
    kStreamStatusNotOpen = 0,
    kStreamStatusOpen = 2,
    kStreamStatusWriting = 4,
    kStreamStatusClosed = 6,
    kStreamStatusError = 7,
};

class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    virtual void streamHandleEvent(OutputStream &stream, StreamEvent event) = 0;
};

// An output byte stream over a connected socket. Scheduled on a run loop
// and open, it tells its delegate, on that loop's thread, that space is
// available; after that it says so again only once something was written
// (so a writer that stops writing hears nothing more), and it tells of an
// error once.
class OutputStream : public std::enable_shared_from_this<OutputStream> {
  public:
    static std::shared_ptr<OutputStream> createWithDescriptor(FileDescriptor fd);
    ~OutputStream();

    void setDelegate(std::weak_ptr<StreamDelegate> delegate);
    void scheduleInRunLoop(dispatch::RunLoop &loop);
    void removeFromRunLoop(dispatch::RunLoop &loop);
    void open();
    // Closes the socket: the reading end sees its end.
    void close();
    // Bytes written (0 when the socket is full), or -1 with the stream in error.
    ssize_t write(const uint8_t *bytes, size_t length);
    StreamStatus streamStatus() const;
    Error streamError() const;

    struct Private {};
    OutputStream(Private, FileDescriptor fd);

  private:
    void arm();
    void writable();
    void deliver();
    void fail(int error);

    mutable std::mutex mutex_;
    FileDescriptor fd_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::shared_ptr<dispatch::RunLoopSource> loopSource_;
    dispatch::RunLoop *loop_ = nullptr;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<dispatch::FdSource> watcher_;
    bool armed_ = false;
    uint32_t pending_ = 0;
    StreamStatus status_ = kStreamStatusNotOpen;
    int error_ = 0;
};

class Pipe {
  public:
    Pipe(std::string identifier, std::string endpoint, std::string peer, std::shared_ptr<OutputStream> output)
        : identifier_(std::move(identifier)), endpoint_(std::move(endpoint)), peer_(std::move(peer)),
          output_(std::move(output)) {}
    const std::string &identifier() const { return identifier_; }
    const std::string &name() const { return endpoint_; }
    const std::string &peer() const { return peer_; }
    std::shared_ptr<OutputStream> output() const { return output_; }

  private:
    std::string identifier_, endpoint_, peer_;
    std::shared_ptr<OutputStream> output_;
};

namespace detail {
// A manager's connection to the stack.
class LELink;
}

class PairingAgent {
  public:
    void setDelegate(std::weak_ptr<PairingAgentDelegate> delegate);
    std::shared_ptr<PairingAgentDelegate> delegate() const;
    // Answers a request; data's kPairingAgentPasskeyKey carries the passkey.
    void respondToPairingRequest(const std::string &peer, int64_t type, bool accept, const Value &data);
    void unpairPeer(const std::string &peer);

    explicit PairingAgent(std::shared_ptr<detail::LELink> link) : link_(std::move(link)) {}

  private:
    friend class PeripheralManager;
    // The manager's link: an agent kept after its manager went holds no
    // peripheral open and reaches nothing.
    std::weak_ptr<detail::LELink> link_;
    mutable std::mutex mutex_;
    std::weak_ptr<PairingAgentDelegate> delegate_;
};

class PeripheralManager : public std::enable_shared_from_this<PeripheralManager> {
  public:
    // The delegate hears the state once the stack answered (powered off when
    // it cannot be reached).
    static std::shared_ptr<PeripheralManager> create(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                                     std::shared_ptr<dispatch::Queue> queue);
    ~PeripheralManager();

    int64_t state() const;
    void setDelegate(std::weak_ptr<PeripheralManagerDelegate> delegate);
    void addService(const std::string &uuid);
    // Entries "serviceUUIDs" (array of strings) and "localName".
    void startAdvertising(const Value &advertisement);
    bool isAdvertising() const;
    void stopAdvertising();
    std::shared_ptr<PairingAgent> sharedPairingAgent() const { return agent_; }

    struct Private {};
    PeripheralManager(Private, std::shared_ptr<dispatch::Queue> queue);

  private:
    void handle(const LEEvent &event);

    std::shared_ptr<detail::LELink> link_;
    std::shared_ptr<PairingAgent> agent_;
    mutable std::mutex mutex_;
    std::weak_ptr<PeripheralManagerDelegate> delegate_;
    int64_t state_ = kManagerStateUnknown;
    bool advertising_ = false;
    // Counts the starts and stops asked for: a start's answer is taken only
    // while nothing was asked after it.
    uint64_t advertisingAsks_ = 0;
};

class PipeManager : public std::enable_shared_from_this<PipeManager> {
  public:
    static std::shared_ptr<PipeManager> create(std::weak_ptr<PipeManagerDelegate> delegate,
                                               std::shared_ptr<dispatch::Queue> queue);
    ~PipeManager();

    int64_t state() const;
    void setDelegate(std::weak_ptr<PipeManagerDelegate> delegate);
    void registerEndpoint(const std::string &name, int64_t type, int64_t priority);
    void unregisterAllEndpoints();

    struct Private {};
    PipeManager(Private, std::shared_ptr<dispatch::Queue> queue);

  private:
    void handle(const LEEvent &event);

    std::shared_ptr<detail::LELink> link_;
    mutable std::mutex mutex_;
    std::weak_ptr<PipeManagerDelegate> delegate_;
    int64_t state_ = kManagerStateUnknown;
    std::vector<std::shared_ptr<Pipe>> pipes_;
};

// --- The phone's central, played by the control side ---

struct Advertiser {
    std::string localName;
    std::vector<std::string> serviceUUIDs;
};
struct CentralState {
    std::string peer;
    bool paired = false;
    bool refused = false;          // the peripheral refused the request
    bool unpairedByPeripheral = false;
};

std::vector<Advertiser> leAdvertisers(Error *error = nullptr);
// Asks the peripheral advertising the name to pair; the peer's identifier.
std::optional<std::string> leRequestPairing(const std::string &localName, Error *error = nullptr);
// Types the passkey the peripheral shows; waits for its answer. False when
// it refused or the passkey was wrong (it then hears a failure, code 0).
bool leConfirmPairing(const std::string &peer, uint32_t passkey, Error *error = nullptr);
// The central's pairing attempt ends with a failure of this code.
bool leFailPairing(const std::string &peer, int64_t code, Error *error = nullptr);
// The central drops its pairing: the peripheral hears it unpaired.
bool leDisconnect(const std::string &peer, Error *error = nullptr);
// Opens a paired peripheral's endpoint: the central's end of the pipe.
FileDescriptor leOpenPipe(const std::string &peer, const std::string &endpoint, std::string *pipe,
                          Error *error = nullptr);
bool leClosePipe(const std::string &pipe, Error *error = nullptr);
std::vector<CentralState> leCentralStates(Error *error = nullptr);

}  // namespace platform::bluetooth
