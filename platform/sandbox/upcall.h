#pragma once
// The sandbox's upcall channel: the kernel side (in this system the service
// launcher, for the programs it starts sandboxed) asks a daemon's upcall
// socket, a Unix seqpacket socket at the device path /var/run/<name>, and
// waits for one answer per connection.
//
// A message is one packet: four little-endian 32-bit words (message id,
// descriptor count, data count, return code; the last 0 in requests) and,
// as its out-of-line memory, at most one sealed memfd (writes, growth and
// shrinking sealed) passed with SCM_RIGHTS. Replies carry the request id
// + 100. The sender counts as the kernel when it holds
// kKernelUpcallEntitlement.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::sandbox {

inline constexpr const char *kKernelUpcallEntitlement = "com.ovrin.sandbox.kernel-upcall";
inline constexpr const char *kUpcallErrorDomain = "com.ovrin.platform.sandbox.upcall";
inline constexpr uint32_t kUpcallReplyIdOffset = 100;
inline constexpr size_t kUpcallMaxMemory = 1 << 20;

// The container manager's upcall: a sandboxed program's containers. Request
// and reply are packed buffers (packbuff.h) with these keys.
inline constexpr const char *kContainerUpcallServiceName = "com.ovrin.homesilod.upcall";
inline constexpr uint32_t kContainerUpcallGetProcessContainers = 322514900;
enum ContainerUpcallRequestKey : uint16_t {
    CM_KERN_REQUEST_CODE_SIGNATURE_ID = 0,
    CM_KERN_REQUEST_CONTAINER_ID = 1,
    CM_KERN_REQUEST_APPLICATION_ID = 2,
    CM_KERN_REQUEST_PERSONA_ID = 3,
    CM_KERN_REQUEST_APP_GROUP_ID = 4,
    CM_KERN_REQUEST_CONTAINER_TYPE = 5,
    CM_KERN_REQUEST_SYSTEM_CONTAINER_ID = 6,
    CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID = 7,
};
enum ContainerUpcallReplyKey : uint16_t {
    CM_KERN_REPLY_STATUS = 0,
    CM_KERN_REPLY_DATA = 1,
    CM_KERN_REPLY_TEMPORARY = 2,
    CM_KERN_REPLY_GROUP_ID = 3,
    CM_KERN_REPLY_GROUP_PATH = 4,
    CM_KERN_REPLY_HOME = 100,
    CM_KERN_REPLY_SYSTEM = 101,
    CM_KERN_REPLY_SYSTEM_GROUP_ID = 102,
    CM_KERN_REPLY_SYSTEM_GROUP_PATH = 103,
};

// Where the named upcall socket lives (under the data root).
std::string upcallSocketPath(const std::string &name);

struct UpcallMessage {
    uint32_t msgId = 0;
    uint32_t descriptorCount = 0;  // as the sender declared it
    uint32_t dataCount = 0;
    int32_t returnCode = 0;
    // The out-of-line memory: present only when a sealed memfd of at most
    // kUpcallMaxMemory bytes came with the message.
    std::optional<std::vector<uint8_t>> memory;
    bool fromKernel = false;  // received: the sender holds the entitlement
    int32_t senderPid = 0;
};

class UpcallServer {
  public:
    // Answers a message, or nothing to leave it unanswered.
    using Handler = std::function<std::optional<UpcallMessage>(const UpcallMessage &)>;
    // Serves the socket the launcher handed over (listeningFd), or binds
    // its own when -1; the handler runs on queue, one message at a time.
    // Once the server goes a handler that has not started never runs, so
    // its going never waits for a queue that is no longer drained.
    static std::unique_ptr<UpcallServer> create(const std::string &name, int listeningFd,
                                                std::shared_ptr<dispatch::Queue> queue, Handler handler,
                                                Error *error = nullptr);
    ~UpcallServer();
    UpcallServer(const UpcallServer &) = delete;
    UpcallServer &operator=(const UpcallServer &) = delete;

    UpcallServer(int listenFd, int stopFd, std::shared_ptr<dispatch::Queue> queue, Handler handler);

  private:
    void run();
    void serve(int fd);

    int listenFd_, stopFd_[2];
    int doneFd_[2] = {-1, -1};  // a handler that ran says so here
    std::shared_ptr<dispatch::Queue> queue_;
    Handler handler_;
    std::thread thread_;
};

struct ProcessContainers {
    std::string home;
    std::string data;
    std::string temporary;
};
// Asks the container manager, as the kernel, for the containers of a
// sandboxed program (signing identifier, persona = the user it runs for);
// nothing, with error, unless every one was made.
std::optional<ProcessContainers> getProcessContainers(const std::string &signingIdentifier, uint32_t persona,
                                                      std::chrono::milliseconds timeout, Error *error = nullptr);

// Sends the message (its memory as a sealed memfd when present) and waits
// at most timeout for the reply; nothing (with error) when there is none.
std::optional<UpcallMessage> sendUpcall(const std::string &name, const UpcallMessage &message,
                                        std::chrono::milliseconds timeout, Error *error = nullptr);

}  // namespace platform::sandbox
