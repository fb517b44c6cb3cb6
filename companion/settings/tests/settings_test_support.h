#pragma once
// What the settings service's tests share: a relay that records what the
// server sends and keeps the actions it binds, the server on it, incoming
// messages from the paired phone, and signed test usage bundles.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/settings/tss_server.h"
#include "platform/codesign/code_signature.h"
#include "platform/relay/relay_protocol.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace settings_testing {

using namespace platform;
using namespace platform::relay;

inline constexpr const char *kPhoneID = "phone-1";

class RecordingRelay : public companion::TSSRelayPort {
  public:
    struct Sent {
        uint16_t type = 0;
        bool isResponse = false;
        std::set<std::string> destinations;
        int64_t priority = 0;
        Value::Dictionary options;
        Bytes data;
    };
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const RLYProtobuf &protobuf,
                                                                  const std::set<std::string> &destinations,
                                                                  int64_t priority, const Value::Dictionary &options,
                                                                  std::string *identifier, Error *error) override {
        std::lock_guard lock(mutex);
        sent.push_back({protobuf.type(), protobuf.isResponse(), destinations, priority, options, protobuf.data()});
        if (identifier) *identifier = "msg-" + std::to_string(sent.size());
        if (fail) {
            if (error) *error = Error(RLYErrorDomain, kRLYErrorNoDevice);
            return false;
        }
        return true;
    }
    void setProtobufActionForIncomingRequestsOfType(RLYService::ProtobufAction action, uint16_t type) override {
        std::lock_guard lock(mutex);
        actions[type] = std::move(action);
    }
    void addDelegateQueue(const std::shared_ptr<RLYServiceDelegate> &, std::shared_ptr<dispatch::Queue>) override {}
    // The active paired phone.
    std::vector<std::shared_ptr<RLYDevice>> devices() const override {
        return {RLYDevice::createWithDictionary(Value(Value::Dictionary{{protocol::kDeviceID, Value(kPhoneID)},
                                                                        {protocol::kDeviceActive, Value(true)},
                                                                        {protocol::kDeviceDefault, Value(true)}}))};
    }

    Sent last() {
        std::lock_guard lock(mutex);
        return sent.back();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
    RLYService::ProtobufAction action(uint16_t type) {
        std::lock_guard lock(mutex);
        return actions.at(type);
    }

    std::mutex mutex;
    std::vector<Sent> sent;
    std::map<uint16_t, RLYService::ProtobufAction> actions;
    bool fail = false;
};

// The server's options in a test: the recording relay, neither the IPC
// service nor the launch events, and the device's services given (none:
// the system's).
inline companion::TSSServer::Options testServerOptions(
    std::shared_ptr<companion::TSSRelayPort> relay,
    std::optional<companion::TSSDevicePort> device = companion::TSSDevicePort{}) {
    companion::TSSServer::Options options;
    options.relay = std::move(relay);
    options.listen = false;
    options.launchEvents = false;
    options.device = std::move(device);
    return options;
}

// A server on a recording relay, with no device services, made afresh in
// each case.
class QuibServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = companion::TSSQuibServer::create(testServerOptions(relay));
        ASSERT_TRUE(server);
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    std::shared_ptr<companion::TSSQuibServer> server;
};

// A message of the type from the phone (or from another device).
inline std::shared_ptr<RLYProtobuf> incoming(uint16_t type, Bytes data, const std::string &responseIdentifier,
                                             const std::string &from = kPhoneID) {
    auto protobuf = std::make_shared<RLYProtobuf>(std::move(data), type, false);
    Value::Dictionary context;
    if (!responseIdentifier.empty()) context[protocol::kContextOutgoingResponse] = Value(responseIdentifier);
    if (!from.empty()) context[protocol::kContextFromID] = Value(std::string(kRLYDeviceDestinationPrefix) + from);
    protobuf->setContext(RLYMessageContext::createWithDictionary(Value(context)));
    return protobuf;
}

// Signs code with the code-signing test authorities' signer.
inline bool signWithTestSigner(const std::string &path, const std::string &identifier) {
    codesign::SigningIdentity identity;
    auto chain = trust::testing::authorityChain("codesigning-signer");
    if (chain.empty()) return false;
    identity.certificate = chain.at(0);
    identity.privateKey = trust::testing::authorityKey("codesigning-signer");
    identity.intermediates.assign(chain.begin() + 1, chain.end());
    return codesign::signCode(path, {identifier, {}, identity});
}

// A usage bundle "<name>.<extension>" in the device folder, its code a copy of
// the plug-in, signed unless told not to. The bundle's path on this machine.
inline std::string installUsageBundle(const corvel::testing::TempRoot &root, const std::string &folder,
                                      const std::string &name, const std::string &plugin,
                                      const std::string &principalClass, bool sign = true,
                                      const std::string &extension = "bundle") {
    namespace fs = std::filesystem;
    const std::string path = root.resolve(folder) + "/" + name + "." + extension;
    fs::create_directories(path);
    fs::copy_file(plugin, path + "/" + name, fs::copy_options::overwrite_existing);
    Value info(Value::Dictionary{{"CFBundleIdentifier", Value("com.ovrin.test.usage." + name)},
                                 {"CFBundleExecutable", Value(name)},
                                 {"PrincipalClass", Value(principalClass)}});
    if (!plist::writeFileAtomically(path + "/Info.plist", info, plist::Format::Xml)) return {};
    if (sign && !signWithTestSigner(path, "com.ovrin.test.usage." + name)) return {};
    return path;
}

inline bool installCodeSigningAnchor() {
    return trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder);
}

inline bool writeFacts(const corvel::testing::TempRoot &root, const Value::Dictionary &facts) {
    std::filesystem::create_directories(std::filesystem::path(root.resolve("/etc/corvel/device-facts.plist")).parent_path());
    return plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"), Value(facts), plist::Format::Xml);
}

// Sends the message to the handler the server bound to its type, on the
// relay queue as the relay does.
inline void deliver(const std::shared_ptr<companion::TSSQuibServer> &server, RecordingRelay &relay,
                    const std::shared_ptr<RLYProtobuf> &protobuf) {
    auto action = relay.action(protobuf->type());
    server->rlyQueue()->sync([&] { action(protobuf); });
}

}  // namespace settings_testing
