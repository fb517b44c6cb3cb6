#pragma once
// The owner's side of the device registry: a process that simulates a
// device publishes an entry, keeps its properties, sends messages to those
// who watch it, and serves its user clients. The entry lives as long as the
// PublishedEntry object and the process (it is terminated when either
// ends). Publishing needs kPublishEntitlement.
//
// Requests for the entry (opening and closing user clients, calls, property
// sets) run the handlers on the entry's queue; a handler that is not set
// refuses with kIOReturnUnsupported (a close needs no answer). The registry
// has already checked kModifyEntitlement for calls of selectors not listed
// read-only and for property sets; the caller is passed on for the owner's
// own checks.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::devreg {

struct EntryCaller {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string executable;
};

struct PublishSpec {
    std::string className;
    // Down to a class the registry knows (IOService when empty and unknown).
    std::vector<std::string> superclasses;
    std::string name;          // the class name when empty
    uint64_t parentID = 0;     // or parentPath; the root when both are empty
    std::string parentPath;
    std::string plane = kIOServicePlane;
    Value::Dictionary properties;
    // Types the entry can be opened with → their read-only selectors.
    std::map<uint32_t, std::set<uint32_t>> userClients;
};

struct UserClientCall {
    uint64_t connect = 0;
    uint32_t selector = 0;
    std::vector<uint64_t> scalars;
    Bytes structure;
    uint32_t scalarOutputs = 0;        // at most this many scalars back
    uint64_t structureOutputSize = 0;  // at most this many bytes back
};

struct UserClientResult {
    IOReturn status = kIOReturnSuccess;
    std::vector<uint64_t> scalars;
    Bytes structure;
};

class PublishedEntry : public std::enable_shared_from_this<PublishedEntry> {
  public:
    using OpenHandler = std::function<IOReturn(uint64_t connect, uint32_t type, const EntryCaller &caller)>;
    using CloseHandler = std::function<void(uint64_t connect)>;
    using CallHandler = std::function<UserClientResult(const UserClientCall &call, const EntryCaller &caller)>;
    using SetPropertiesHandler = std::function<IOReturn(const Value::Dictionary &properties, const EntryCaller &caller)>;
    // A user client's memory of a type: a descriptor of a memory file (an
    // anonymous one, memfd_create) of the queue's size, which the client
    // maps; the entry keeps its own and hands a copy. One made with
    // MFD_ALLOW_SEALING is sealed against shrinking once a client maps it.
    using MemoryHandler = std::function<IOReturn(uint64_t connect, uint32_t type, const EntryCaller &caller, int *fd)>;

    // Null, with the registry's status, when publishing fails. Handlers run
    // on queue (a new serial queue when null); set them before the entry
    // is published with the ones given here.
    struct Handlers {
        OpenHandler open;
        CloseHandler close;
        CallHandler call;
        SetPropertiesHandler setProperties;
        MemoryHandler memory;
    };
    static std::shared_ptr<PublishedEntry> publish(PublishSpec spec, Handlers handlers,
                                                   std::shared_ptr<dispatch::Queue> queue = nullptr,
                                                   IOReturn *status = nullptr);
    ~PublishedEntry();
    PublishedEntry(const PublishedEntry &) = delete;
    PublishedEntry &operator=(const PublishedEntry &) = delete;

    // The entry's ID (a new one after the registry restarted).
    uint64_t entryID() const;
    std::shared_ptr<dispatch::Queue> queue() const { return queue_; }

    // Merges set into the properties and drops remove.
    IOReturn updateProperties(const Value::Dictionary &set, const std::vector<std::string> &remove = {});
    // An interest message to everyone watching the entry.
    IOReturn sendMessage(uint32_t messageType, uint64_t argument = 0);
    // An asynchronous message to one open user client's notification port.
    IOReturn sendAsync(uint64_t connect, uint32_t type, const std::vector<uint64_t> &arguments, const Bytes &data);
    // Ends the entry now (its watchers are told).
    void terminate();

    struct State;
    PublishedEntry(std::shared_ptr<State> state, std::shared_ptr<dispatch::Queue> queue);

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<dispatch::Queue> queue_;
};

// Publishes a resource: the resources entry holds key (matched with
// IOResourceMatch) until the process ends.
IOReturn publishResource(std::string_view key);

}  // namespace platform::devreg
