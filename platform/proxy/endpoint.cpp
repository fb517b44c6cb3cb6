/*
 * Archives an endpoint as a single string, its service name, and rebuilds it on arrival only when
 * that name passes the service-name check.
 */
#include "platform/proxy/endpoint.h"

#include "platform/base/format.h"
#include "platform/ipc/service_address.h"

namespace platform::proxy {

PLATFORM_RUNTIME_REGISTER(Endpoint) { c.conformsTo(archive::kSecureCodingProtocol); }

void Endpoint::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(serviceName_, "name");
}

bool Endpoint::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto name = coder.decodeStringForKey("name");
    // A missing name is refused like an invalid one, and the member is assigned only after both
    // checks.
    if (!name || !ipc::isValidServiceName(*name)) return false;
    serviceName_ = std::move(*name);
    return true;
}

std::string Endpoint::description() const { return format("<endpoint %s>", serviceName_); }

bool Endpoint::isEqual(const QFObject &other) const {
    auto *e = dynamic_cast<const Endpoint *>(&other);
    return e && e->serviceName_ == serviceName_;
}

}  // namespace platform::proxy
