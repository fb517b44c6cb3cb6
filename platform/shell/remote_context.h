#pragma once
// Remote rendering contexts: a process draws a window the shell hosts.
// corvel-shelld hands out context identifiers; the process that asked owns
// its contexts, commits each new rendering of one as PNG, and loses them
// when its connection ends. A client holding the shell's control
// entitlement captures a context's latest rendering by its identifier.
//
// Shell service requests:
//   "remoteContextCreate"  → {"result", "contextID"} (at most
//                            kMaxRemoteContextsPerPeer per connection)
//   "remoteContextCommit"  {"contextID", "png"} → {"result"} (its owner; PNG
//                          data of at most kMaxRemoteContextImageSize)
//   "remoteContextDestroy" {"contextID"} → {"result"} (its owner)
//   "remoteContextCapture" {"contextID"} → {"result", "png", "commits"}
//                          (kControlEntitlement); "png" is absent before
//                          the first commit

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::shell {

inline constexpr size_t kMaxRemoteContextsPerPeer = 64;
inline constexpr size_t kMaxRemoteContextImageSize = 16 << 20;

// corvel-shelld's side, on the shell server's queue.
class RemoteContextHub {
  public:
    void handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                Value reply);
    void peerGone(const ipc::Connection *peer);

  private:
    struct Context {
        const ipc::Connection *owner;
        Bytes png;
        int64_t commits = 0;
    };
    std::map<uint32_t, Context> contexts_;
    uint32_t next_ = 1;
};

// A context of this process, held while the object lives. Thread-safe.
class RemoteContext {
  public:
    // Null, with the error, when the shell does not answer or refuses.
    static std::shared_ptr<RemoteContext> create(Error *error = nullptr);
    ~RemoteContext();
    uint32_t contextID() const { return id_; }
    // Shows png as the context's rendering.
    bool commit(const Bytes &png, Error *error = nullptr);

    // The live context of that identifier in this process, or null.
    static std::shared_ptr<RemoteContext> forID(uint32_t id);

  private:
    RemoteContext(std::shared_ptr<ipc::Connection> connection, uint32_t id)
        : connection_(std::move(connection)), id_(id) {}
    std::shared_ptr<ipc::Connection> connection_;
    uint32_t id_;
};

struct RemoteContextCapture {
    Bytes png;  // empty before the first commit
    int64_t commits = 0;
};
// The client's side: the latest rendering of a context; nothing, with the
// error, when the shell refuses or has no such context.
std::optional<RemoteContextCapture> captureRemoteContext(uint32_t id, Error *error = nullptr);

}  // namespace platform::shell
