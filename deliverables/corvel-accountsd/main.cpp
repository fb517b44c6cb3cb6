// corvel-accountsd: the accounts service. It loads the authentication
// plug-in bundles named on its command line (its launch description), each
// only from a folder named with --allow, and answers its clients' requests
// (platform/accounts/accounts_client.h) through them. Its saves go through
// the account-notification plug-ins among them, which may hand changed
// accounts to the paired phone.
//
//   corvel-accountsd --allow FOLDER... BUNDLE...
//   corvel-accountsd add-account FILE   stores the account (and its
//                                       "credential") of a property list
//   corvel-accountsd remove-account ID  removes the account
//
// Folders and bundles are device paths, resolved under the data root.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/accounts/accounts_client.h"
#include "platform/accounts/server/accounts_service.h"
#include "platform/accounts/server/remote_devices.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/bundle_host_options.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace {

namespace pa = platform::accounts;

int addAccount(const std::string &file) {
    platform::Error error;
    auto value = platform::plist::readFile(file, &error);
    if (!value) {
        std::fprintf(stderr, "corvel-accountsd: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    auto account = pa::Account::fromDictionary(*value);
    const platform::Value *c = value->get("credential");
    auto credential = c ? pa::AccountCredential::fromValue(*c) : std::nullopt;
    if (!account || (c && !credential)) {
        std::fprintf(stderr, "corvel-accountsd: %s holds no account\n", file.c_str());
        return 1;
    }
    if (!pa::addAccountThroughService(*account, credential, &error)) {
        std::fprintf(stderr, "corvel-accountsd: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    std::printf("%s\n", account->identifier.c_str());
    return 0;
}

int removeAccount(const std::string &identifier) {
    platform::Error error;
    if (!pa::removeAccountThroughService(identifier, &error)) {
        std::fprintf(stderr, "corvel-accountsd: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace platform;
    launch::BundleHostOptions options;
    launch::DaemonFrame frame("corvel-accountsd");
    frame.addVerb("add-account", "<file>", 1, 1, [](const auto &words) { return addAccount(words[0]); });
    frame.addVerb("remove-account", "<identifier>", 1, 1, [](const auto &words) { return removeAccount(words[0]); });
    frame.setOptions("--allow FOLDER... BUNDLE...", [&options](const auto &words) { return options.parse(words); });
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *error) {
        // Code comes from these folders and nowhere else.
        bundle::setAllowedDirectories(options.resolvedFolders());
        std::vector<std::string> bundles;
        for (const auto &b : options.bundles) bundles.push_back(paths::resolve(b));
        auto service = pa::AccountsService::createWithPluginBundles(bundles);
        // Changed accounts reach the paired phone through the relay.
        pa::installRelayRemoteDeviceNotifier();
        auto queue = dispatch::Queue::createSerial("com.ovrin.corvel-accountsd.service");
        if (!daemon.serveRequests(pa::kAccountsServiceName, queue,
                                  [service](const auto &peer, const Value &message) { service->handle(peer, message); },
                                  error))
            return false;
        daemon.log().info("Serving %@ with %d plug-ins", pa::kAccountsServiceName, int(options.bundles.size()));
        return true;
    });
}
