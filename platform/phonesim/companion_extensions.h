#pragma once
// The phone's side of guest apps' companion connections
// (platform/appruntime/companion_wire.h): every host that connects to the
// phone's companion service is served by one of the phone apps' extensions,
// played here. It fills the interface the host asks for with one value
// ("body", "text"), asks for the dynamic look and answers reply suggestions;
// each message is logged by its name only.

#include <memory>
#include <mutex>
#include <set>

#include "platform/appruntime/companion_extension.h"
#include "platform/ipc/listener.h"
#include "platform/value/error.h"

namespace platform::phonesim {

class PhoneCompanionExtensions : public std::enable_shared_from_this<PhoneCompanionExtensions> {
  public:
    // Serves on listener (activated here).
    static std::shared_ptr<PhoneCompanionExtensions> createWithListener(std::shared_ptr<ipc::Listener> listener);
    void cancel();

    struct Private {};
    PhoneCompanionExtensions(Private, std::shared_ptr<ipc::Listener> listener) : listener_(std::move(listener)) {}

  private:
    void accepted(const std::shared_ptr<ipc::Connection> &peer);
    void received(const std::shared_ptr<appruntime::CompanionExtensionEndpoint> &endpoint, const std::string &name,
                  const Value &message);

    std::shared_ptr<ipc::Listener> listener_;
    std::mutex mutex_;
    std::set<std::shared_ptr<appruntime::CompanionExtensionEndpoint>> endpoints_;
};

}  // namespace platform::phonesim
