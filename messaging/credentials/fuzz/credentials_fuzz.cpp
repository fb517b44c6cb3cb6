// Credential messages from the paired phone: the gzip and dictionary
// decoding, then the device-link side's handling of whatever decodes (as
// from the active paired device), and the same dictionary as a local
// request with whatever archive it carries. No relay runs: every answer
// finds no device and is dropped.

#include <cstddef>
#include <cstdint>

#include "messaging/credentials/credentials_agent.h"
#include "platform/relay/remote_credentials.h"

namespace {

using platform::Value;

// Answers without a keychain or files, so the harness leaves nothing behind.
class Passwords : public platform::idservices::IDSPasswordManager {
  public:
    Passwords() : IDSPasswordManager(platform::dispatch::Queue::main()) {}
    void fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::string &, const std::string &,
                                                                            const std::string &, std::string *,
                                                                            Completion) override {}
    void fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::string &, const std::string &,
                                                                             const std::string &, std::string *,
                                                                             Completion) override {}
    void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
        const std::string &, const std::string &, bool, bool, bool, std::string *, Completion) override {}
    void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
        const std::string &, const std::string &, const std::string &, bool, bool, std::string *, Completion) override {}
};
class Devices : public platform::idservices::IDSPairedDeviceManager {
  public:
    void localDeviceInfoOnQueue(std::shared_ptr<platform::dispatch::Queue>,
                                std::function<void(const std::optional<Value> &)>) override {}
    bool setPairedDeviceInfo(const Value &, platform::Error *) override { return true; }
    std::optional<Value> pairedDeviceInfo() override { return std::nullopt; }
};
class Statuses : public platform::idservices::IDSIDQueryController {
  public:
    Value refreshIDStatusForDestinationsServiceListenerID(const std::vector<std::string> &, const std::string &,
                                                          const std::string &) override {
        return Value::dictionary();
    }
};
class Intake : public platform::idservices::IDSAccountSyncIntake {
  public:
    bool receiveSyncPayload(const Value &, platform::Error *) override { return true; }
    std::vector<Value> receivedPayloads() const override { return {}; }
};

std::shared_ptr<messaging::RLYCredentialsDaemonRLYInterface> &side() {
    static auto rly = [] {
        messaging::RLYCredentialsServices services;
        services.passwordManager = std::make_shared<Passwords>();
        services.pairedDeviceManager = std::make_shared<Devices>();
        services.queryController = std::make_shared<Statuses>();
        services.syncIntake = std::make_shared<Intake>();
        services.accountsForService = [](const std::string &) {
            return std::vector<platform::idservices::IDSAccount>{};
        };
        // Made without a relay service: nothing leaves the process.
        return std::make_shared<messaging::RLYCredentialsDaemonRLYInterface>(services);
    }();
    return rly;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256 * 1024) return 0;
    const platform::Bytes bytes(data, data + size);
    auto message = platform::relay::RLYRemoteCredentialDecodeMessage(bytes);
    if (!message) return 0;
    side()->dispatchIncomingMessage(*message, "fuzz");
    // The same dictionary as a local request.
    side()->forwardIPCRequestToRLYWithCompletionBlock(*message, [](uint64_t, const std::optional<Value> &, bool) {});
    (void)messaging::RLYCredentialsReplyForResponse(
        message->get(platform::relay::RLYRemoteCredentialKeyCommand)
            ? message->get(platform::relay::RLYRemoteCredentialKeyCommand)->uintValue()
            : 0,
        *message, true);
    return 0;
}
