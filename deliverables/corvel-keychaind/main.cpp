// corvel-keychaind: the keychain. Items live in keychain.db in its owner-only
// folder; their values are sealed under keys the key store wraps.

#include "platform/crypto/secret_file.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/server/service.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-keychaind");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        namespace kc = platform::keychain;
        const std::string folder = platform::paths::resolve(kc::kKeychainFolder);
        if (!platform::crypto::prepareSecretFolder(folder, error)) return false;
        auto store = kc::ItemStore::open(folder + "/keychain.db", std::make_shared<kc::KeyStoreSealer>(), error);
        auto service = store ? kc::KeychainService::create(std::move(store), error) : nullptr;
        if (!service) return false;
        service->activate();
        daemon.atStop([service] { service->cancel(); });
        return true;
    });
}
