#pragma once
// An endpoint: how to reach an anonymous listener, as an object that travels
// inside calls (allow Endpoint's class for that argument).
//
// An anonymous listener is an IPC listener under a private service name that
// no one else knows: "anon-" and 32 random hex digits, in the runtime folder
// like any service. The endpoint carries that name; a connection made from
// it connects to the name, so it is reached only by processes that were
// handed the endpoint (and that may open the runtime folder, which is 0700).

#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"

namespace platform::proxy {

class Endpoint : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(Endpoint, platform::runtime::QFObject)

    Endpoint() = default;
    explicit Endpoint(std::string serviceName) : serviceName_(std::move(serviceName)) {}

    const std::string &serviceName() const { return serviceName_; }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    // Refuses a name that is not a valid service name.
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::string serviceName_;
};

}  // namespace platform::proxy
