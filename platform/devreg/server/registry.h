#pragma once
// The registry tree of corvel-devregd: entries with classes, names and
// property dictionaries in two planes, matching, notifications, property
// sets and user clients, with calls forwarded to the process that owns an
// entry (or to the built-in device behind it).
//
// Everything here runs on one serial queue (the daemon's); nothing locks.
// The registry talks to peers only through its Outbox, so tests and the
// fuzzer drive it without sockets.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/value/value.h"

namespace platform::devreg::server {

using PeerId = uint64_t;
using ReplyFn = std::function<void(Value reply)>;

// Who sent a request.
struct Caller {
    PeerId peer = 0;
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string executable;
    // The peer's boolean entitlement.
    std::function<bool(std::string_view)> hasEntitlement;

    bool entitled(std::string_view name) const { return hasEntitlement && hasEntitlement(name); }
    Value toValue() const;
};

// The way out to peers.
class Outbox {
  public:
    virtual ~Outbox() = default;
    virtual void sendEvent(PeerId peer, Value event) = 0;
    // A request to an owner; done runs exactly once, with the reply or with
    // {"status": kIOReturnAborted} when the owner went away first.
    virtual void sendRequest(PeerId peer, Value request, ReplyFn done) = 0;
    virtual void sendOneWay(PeerId peer, Value message) = 0;
    // The peer's connection is still up.
    virtual bool peerAlive(PeerId peer) const = 0;
    // Runs fn on the registry's queue after the delay. The function answered
    // cancels it, called on that queue: fn never runs and is let go at once.
    virtual std::function<void()> after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
    virtual void postNamedNotification(const std::string &name) = 0;
    virtual void postDistributedNotification(const std::string &name) = 0;
};

// The input and output of one user-client call.
struct CallArgs {
    uint32_t selector = 0;
    std::vector<uint64_t> scalars;
    Bytes structure;
    uint32_t scalarOutputs = 0;
    uint64_t structureOutputSize = 0;
};
struct CallResult {
    IOReturn status = kIOReturnSuccess;
    std::vector<uint64_t> scalars;
    Bytes structure;
};

class Registry;

// The behaviour of a built-in entry. Entitlements are checked before any of
// these is called.
class Device {
  public:
    virtual ~Device() = default;
    virtual IOReturn setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller);
    virtual IOReturn open(uint64_t entry, uint32_t type, const Caller &caller);
    virtual void close(uint64_t /*connect*/) {}
    virtual CallResult call(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller);
    // A call that may be answered later, on the registry's queue, exactly
    // once (a device that waits for its hardware); the default answers at once.
    virtual void callAsync(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller,
                           std::function<void(CallResult)> done) {
        done(call(entry, connect, args, caller));
    }
    // NVRAM sets need their own entitlement.
    virtual bool isNVRAM() const { return false; }
};

struct EntrySpec {
    std::string className;
    std::vector<std::string> superclasses;  // most derived first; may be empty when the class is known
    std::string name;
    std::string plane = kIOServicePlane;
    uint64_t parent = 0;  // 0: the root
    Value::Dictionary properties;
    // User-client types the entry can be opened with, each with its
    // read-only selectors (every other selector needs kModifyEntitlement).
    std::map<uint32_t, std::set<uint32_t>> userClients;
};

class Registry {
  public:
    explicit Registry(Outbox &outbox);
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    // How long an owner may take to answer a forwarded request.
    void setOwnerReplyTimeout(std::chrono::milliseconds timeout) { ownerReplyTimeout_ = timeout; }

    // Classes: name → superclass. A known class keeps its superclass.
    bool defineClass(const std::string &name, const std::string &superclass);
    std::vector<std::string> classChain(const std::string &name) const;

    // Adds and registers an entry (matching notifications go out). 0 with
    // status when the spec is refused. owner 0 is the daemon itself.
    uint64_t addEntry(EntrySpec spec, PeerId owner, Device *device, IOReturn *status = nullptr);
    // Terminates the entry and everything below it.
    void terminateEntry(uint64_t id);
    bool hasEntry(uint64_t id) const { return entries_.count(id) != 0; }
    uint64_t rootId() const { return root_; }
    uint64_t resourcesId() const { return resources_; }
    uint64_t entryFromPath(std::string_view path) const;

    // An owner (or built-in device) changes its entry's properties.
    IOReturn updateProperties(uint64_t id, const Value::Dictionary &set, const std::vector<std::string> &remove);
    const Value::Dictionary *properties(uint64_t id) const;
    // An interest message to everyone watching the entry; answers how many.
    size_t sendMessage(uint64_t id, uint32_t message, uint64_t argument);
    // Resources: properties of the resources entry held for an owner. A key
    // the resources entry has no room for is refused and not held.
    IOReturn publishResource(const std::string &key, PeerId owner);

    // A request from a client. reply runs exactly once, maybe later.
    void handle(const Caller &caller, const Value &request, ReplyFn reply);
    // A peer's connection ended: its notifications, user clients, entries
    // and resources go.
    void peerGone(PeerId peer);

    // Entries matching, in registration order.
    std::vector<uint64_t> matching(const Value &matching) const;
    Value summary(uint64_t id) const;

    // Called for every entry registered (launch events watch this).
    void setRegistrationObserver(std::function<void(uint64_t id)> observer) { observer_ = std::move(observer); }
    bool matchesEntry(const Value &matching, uint64_t id) const;

    // Async message from an owner to a client's user client.
    IOReturn sendAsync(PeerId owner, uint64_t connect, uint32_t type, std::vector<uint64_t> arguments, Bytes data);

    size_t entryCount() const { return entries_.size(); }
    size_t connectCount() const { return connects_.size(); }
    size_t notificationCount() const { return matchingNotes_.size() + interestNotes_.size(); }

  private:
    struct Entry;
    struct Connect;
    struct MatchingNote;
    struct InterestNote;

    void handleSetProperties(const Caller &caller, const Value &request, ReplyFn reply);
    void handleOpen(const Caller &caller, const Value &request, ReplyFn reply);
    void handleCall(const Caller &caller, const Value &request, ReplyFn reply);
    void handleMapMemory(const Caller &caller, const Value &request, ReplyFn reply);
    void handlePublish(const Caller &caller, const Value &request, ReplyFn reply);
    void closeConnect(uint64_t connect, bool tellOwner);
    void forward(PeerId owner, Value request, ReplyFn reply, std::function<Value(const Value &)> shape,
                 std::function<void(const Value &)> late = nullptr);
    std::string pathOf(uint64_t id, std::string_view plane) const;
    Value searchProperty(uint64_t id, std::string_view plane, const std::string &key, uint32_t options) const;
    void notifyMatching(uint64_t id, bool terminated);

    Outbox &outbox_;
    std::chrono::milliseconds ownerReplyTimeout_{10000};
    std::map<std::string, std::string, std::less<>> classes_;
    std::map<uint64_t, std::unique_ptr<Entry>> entries_;
    std::map<uint64_t, std::unique_ptr<Connect>> connects_;
    std::map<std::pair<PeerId, uint64_t>, std::unique_ptr<MatchingNote>> matchingNotes_;
    std::map<std::pair<PeerId, uint64_t>, std::unique_ptr<InterestNote>> interestNotes_;
    std::multimap<PeerId, std::string> resourcesHeld_;
    uint64_t nextId_;
    uint64_t nextConnect_;
    uint64_t root_ = 0;
    uint64_t resources_ = 0;
    std::function<void(uint64_t)> observer_;
};

// Status-only reply.
Value statusReply(IOReturn status);
// The encoded size of a value on the wire (what the size limits count).
size_t encodedSize(const Value &value);

}  // namespace platform::devreg::server
