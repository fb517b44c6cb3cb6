#pragma once
// filerelayagent: uploads (optionally encrypted first) and downloads
// (optionally decrypted after) message attachments for holders of
// kFileRelayClientEntitlement, relaying progress on the client's
// connection and answering each request once. Files are taken and written
// only inside the attachments folder, through no link, and outputs are
// named by plain file names. It ends 10 s after its last transfer unless
// another has started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace messaging {

inline constexpr const char *kFileRelayServiceName = "com.ovrin.imtransferservices.filerelayagent";
inline constexpr const char *kFileRelayClientEntitlement = "com.ovrin.imtransferservices.filerelayagent.client";
inline constexpr uint64_t kFileRelayMaxFileSize = 104857600;
inline constexpr const char *kFileRelayPreferencesDomain = "filerelayagent";

class FileRelayAgent : public std::enable_shared_from_this<FileRelayAgent> {
  public:
    struct Options {
        std::shared_ptr<platform::dispatch::Queue> mainQueue;  // the main queue by default
        std::chrono::milliseconds idleDelay{10000};
        std::function<void(int status)> exit;  // std::exit by default
    };
    static std::shared_ptr<FileRelayAgent> create(Options options);

    void serve(const std::shared_ptr<platform::ipc::Listener> &listener);
    void handleNewPeer(const std::shared_ptr<platform::ipc::Connection> &peer);
    void handleMessage(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message);

  private:
    explicit FileRelayAgent(Options options) : options_(std::move(options)) {}
    struct Request;
    void handleSend(const std::shared_ptr<Request> &request);
    void handleReceive(const std::shared_ptr<Request> &request);
    void finish(const std::shared_ptr<Request> &request, platform::Value::Dictionary reply);
    void scheduleIdleCheck();

    Options options_;
};

}  // namespace messaging
