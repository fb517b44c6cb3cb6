#pragma once
// One connected process of the relay: its registrations, whether it is
// suspended, and the deliveries held for it meanwhile. Its requests, the
// posts offered to it and its flushes all run on its connection's queue.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/notify/registrar.h"
#include "platform/value/value.h"
#include "system/services/globalnoticed/qfdnnbx_connection.h"
#include "system/services/globalnoticed/qfdnnbx_object.h"

namespace sys {

class _QFDNNBXServer;

class ClientOfLocalNoteServer : public _QFDNNBXObject, public std::enable_shared_from_this<ClientOfLocalNoteServer> {
  public:
    // A held queue reaching either bound is sent whole, suspended or not.
    static constexpr size_t kMaxHeldMessages = 500;
    static constexpr size_t kMaxHeldBytes = 16u * 1024 * 1024;
    // Registrations past this many are ignored.
    static constexpr size_t kMaxRegistrations = 10000;

    // Posts go to the clients of server.
    static std::shared_ptr<ClientOfLocalNoteServer> createWithClientConnection(
        std::shared_ptr<platform::ipc::Connection> connection, std::weak_ptr<_QFDNNBXServer> server);
    ~ClientOfLocalNoteServer() override;

    void start() override;
    void invalidate() override;
    void addInvalidationHandler(std::function<void()> handler) override;

    // Offers a posted message to this client (from any queue). A delivery
    // that must wait for the client's queue keeps copy, made on the first
    // need and shared by the clients one post is offered to.
    void handlePost(const platform::Value &message, std::shared_ptr<const platform::Value> &copy);
    // Its registrations' deliveries of the post, on the connections' queue.
    void deliverPost(const platform::Value &message);
    // The delivery decision, on the client's queue.
    void postNotificationObjectTokenOptionsImmediateUserInfo(const std::string &name, const std::string &object,
                                                             uint64_t token, uint32_t options, bool immediate,
                                                             const platform::Value *userInfo);
    void enqueuePost(platform::Value message);
    void flushQueue();

    // The request handler, on the client's queue.
    void handleRequest(const platform::Value &message);

    pid_t pid() const { return pid_; }
    std::string processName() const;
    bool postingForbidden() const { return postingForbidden_; }
    bool registerAllForbidden() const { return registerAllForbidden_; }
    // On the client's queue.
    size_t heldMessageCount() const;
    size_t registrationCount() const { return registrar_.count(); }
    // The dump's lines for this client (diagnostic_dump.h); taken on its queue.
    std::vector<std::string> dumpLines();
    // The queue its work runs on.
    std::shared_ptr<platform::dispatch::Queue> dispatchQueue() const;

    struct Private {};
    ClientOfLocalNoteServer(Private, std::weak_ptr<_QFDNNBXServer> server);

  private:
    void send(const platform::Value &message);

    std::weak_ptr<_QFDNNBXServer> server_;
    std::shared_ptr<_QFDNNBXConnection> client_;
    platform::notify::_CFXNotificationRegistrar registrar_{2};
    std::vector<platform::Value> queue_;
    std::vector<size_t> queuedSizes_;
    size_t queuedBytes_ = 0;
    bool suspended_ = false;
    std::vector<std::function<void()>> invalidHandlers_;
    int started_ = 0;
    int invalid_ = 0;
    bool postingForbidden_ = false;
    bool registerAllForbidden_ = false;
    bool holdsTransaction_ = false;
    mutable std::mutex lock_;
    pid_t pid_ = 0;
    std::optional<std::string> processName_;
    std::shared_ptr<platform::dispatch::Queue> dq_;
    std::shared_ptr<ClientOfLocalNoteServer> self_;
};

}  // namespace sys
