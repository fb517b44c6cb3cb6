/*
 * Declares the listening side of the relay, an object that is set up, started once and then filled
 * with clients made by its factory. The factory takes a peer's connection and returns the client
 * for it, or null to turn the peer away. One mutex covers the setup and the client list, so the
 * name, the factory and the list are handed out as copies.
 */
#pragma once
// The relay's listener: one client object per connected process, kept in
// the order they connected.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/value/error.h"
#include "system/services/globalnoticed/qfdnnbx_object.h"

namespace sys {

class ClientOfLocalNoteServer;

class _QFDNNBXServer : public _QFDNNBXObject, public std::enable_shared_from_this<_QFDNNBXServer> {
  public:
    using MakeNewClient =
        std::function<std::shared_ptr<ClientOfLocalNoteServer>(std::shared_ptr<platform::ipc::Connection>)>;

    static std::shared_ptr<_QFDNNBXServer> create();
    ~_QFDNNBXServer() override;

    std::string serviceName() const;
    void setServiceName(std::string serviceName);
    MakeNewClient makeNewClient() const;
    void setMakeNewClient(MakeNewClient makeNewClient);
    void setPrivileged(bool privileged);
    // Returned by reference without the lock, as dq_ is set in the constructor and not replaced.
    const std::shared_ptr<platform::dispatch::Queue> &dispatchQueue() const { return dq_; }
    // A snapshot of the clients, in the order they connected.
    std::vector<std::shared_ptr<ClientOfLocalNoteServer>> allClients() const;

    void start() override;
    // Whether start() got the service, and why not.
    bool isListening() const;
    platform::Error listenError() const;
    void invalidate() override;
    void addInvalidationHandler(std::function<void()> handler) override;

    // make_shared needs a public constructor; the tag argument marks it as meant for create(),
    // which also sets self_.
    struct Private {};
    explicit _QFDNNBXServer(Private);

  private:
    void handleListenerEvent(const platform::ipc::ListenerEvent &event);
    void accept(const std::shared_ptr<platform::ipc::Connection> &peer);
    void becameInvalid();

    std::shared_ptr<platform::dispatch::Queue> dq_;
    mutable std::mutex lock_;
    // Null until start() has the service, and null again after the invalidation.
    std::shared_ptr<platform::launch::ServiceListener> conn_;
    std::shared_ptr<platform::dispatch::Queue> connectionQueue_;
    std::string serviceName_;
    platform::Error listenError_;
    MakeNewClient makeNewClient_;
    std::vector<std::shared_ptr<ClientOfLocalNoteServer>> clients_;
    std::vector<std::function<void()>> invalidHandlers_;
    int started_ = 0;
    int invalid_ = 0;
    // Records the request, while invalid_ records that the invalidation has happened. Between the
    // two the listener's last event is still awaited.
    bool invalidateCalled_ = false;
    bool handlersRan_ = false;
    bool priv_ = false;
    std::shared_ptr<_QFDNNBXServer> self_;
};

}  // namespace sys
