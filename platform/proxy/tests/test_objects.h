#pragma once
// What both processes of the proxy tests know: the interfaces and a codable
// record class that only some calls allow.
//
// "ProxyTestService", exported by proxy_test_peer:
//   echo:withReply:            replies with its argument
//   makeRecordWithReply:       replies with a ProxyTestRecord
//   hangWithReply:             keeps the reply closure and never calls it
//   dropReplyWithReply:        drops the reply closure uncalled
//   whoAmIWithReply:           replies with the caller's pid and its
//                              "com.ovrin.test.level" entitlement
//   greetEndpoint:withReply:   calls greet:withReply: on the endpoint's
//                              listener and replies with its answer
//   pidWithReply:              replies with the serving process's pid
// "ProxyTestCallback", exported by the tests' anonymous listeners:
//   greet:withReply:

#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"

namespace proxytest {

inline constexpr const char *kServiceProtocol = "ProxyTestService";
inline constexpr const char *kCallbackProtocol = "ProxyTestCallback";

class ProxyTestRecord : public platform::runtime::QFObject, public platform::archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ProxyTestRecord, platform::runtime::QFObject)

    ProxyTestRecord() = default;
    ProxyTestRecord(std::string name, int64_t count) : name(std::move(name)), count(count) {}

    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;

    std::string name;
    int64_t count = 0;
};

}  // namespace proxytest
