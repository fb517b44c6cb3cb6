#pragma once
// corvel-devregd's server: the registry built from the machine description
// with its built-in devices, served on the IPC service (protocol.h). All
// state lives on one serial queue.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/devreg/protocol.h"
#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::devreg::server {

class Daemon {
  public:
    struct Options {
        std::string serviceName = protocol::kServiceName;
        // How long an entry's owner may take to answer a forwarded request.
        std::chrono::milliseconds ownerReplyTimeout{10000};
    };
    // Null, with error, when the service cannot be served.
    static std::shared_ptr<Daemon> create(Options options, Error *error = nullptr);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Stops serving; every peer's connection is closed, and the notifications
    // it queued have been posted (or have failed) when it returns.
    void cancel();
    // Runs fn on the daemon's queue and waits (tests look inside this way).
    void inspect(const std::function<void()> &fn);

    struct Impl;
    explicit Daemon(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::devreg::server
