// corvel-keychaind: the keychain. Items live in keychain.db in its owner-only
// folder; their values are sealed under keys the key store wraps.

#include "platform/crypto/secret_file.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/server/service.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

int main() {
    static const platform::log::Handle logger("com.ovrin.corvel-keychaind", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    namespace kc = platform::keychain;
    const std::string folder = platform::paths::resolve(kc::kKeychainFolder);
    platform::Error error;
    std::shared_ptr<kc::KeychainService> service;
    if (platform::crypto::prepareSecretFolder(folder, &error)) {
        auto store = kc::ItemStore::open(folder + "/keychain.db", std::make_shared<kc::KeyStoreSealer>(), &error);
        if (store) service = kc::KeychainService::create(std::move(store), &error);
    }
    if (!service) {
        logger.error("the keychain cannot start: %@", error);
        return 1;
    }
    service->activate();
    platform::dispatch::RunLoop::main().run();
    service->cancel();
    return 0;
}
