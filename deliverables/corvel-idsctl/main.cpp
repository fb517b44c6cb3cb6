// corvel-idsctl: the control of the ID services (platform/idservices), as
// the ID servers and the user would set them up.
//
//   corvel-idsctl add-account SERVICE TYPE enabled|disabled [KEY=VALUE ...]
//   corvel-idsctl remove-account SERVICE UNIQUE-ID
//   corvel-idsctl accounts
//   corvel-idsctl set-password SERVICE USERNAME      (the password on stdin)
//   corvel-idsctl set-token SERVICE USERNAME         (the token on stdin)
//   corvel-idsctl set-local-device NAME HARDWARE-VERSION
//   corvel-idsctl paired-device                      (asks the paired phone when none is kept;
//                                                     fails when the registry cannot tell whether one is paired)
//   corvel-idsctl set-id-status SERVICE DESTINATION STATUS
//   corvel-idsctl sync-payloads

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/idservices/accounts.h"
#include "platform/idservices/paired_device_manager.h"
#include "platform/idservices/password_manager.h"
#include "platform/ipc/connection.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/remote_credentials.h"
#include "platform/value/plist.h"

namespace {

namespace ids = platform::idservices;
using platform::Value;

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-idsctl add-account SERVICE TYPE enabled|disabled [KEY=VALUE ...]\n"
                 "       corvel-idsctl remove-account SERVICE UNIQUE-ID\n"
                 "       corvel-idsctl accounts\n"
                 "       corvel-idsctl set-password|set-token SERVICE USERNAME  (the secret on stdin)\n"
                 "       corvel-idsctl set-local-device NAME HARDWARE-VERSION\n"
                 "       corvel-idsctl paired-device\n"
                 "       corvel-idsctl set-id-status SERVICE DESTINATION STATUS\n"
                 "       corvel-idsctl sync-payloads\n");
    return 2;
}

bool number(const std::string &text, int64_t *out) {
    const auto v = platform::parseInteger(text);
    if (v) *out = *v;
    return v.has_value();
}

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-idsctl: %s\n", error.description().c_str());
    return 1;
}

void printValue(const Value &value) {
    auto text = platform::plist::serialize(value, platform::plist::Format::Xml);
    if (text) std::fwrite(text->data(), 1, text->size(), stdout);
}

enum class Asked { NotPaired, Kept, NoAnswer, NoRegistry };

// The paired phone tells its device info only when asked: relaykeyholder
// asks it and keeps the answer in the ID services.
Asked askPairedDevice() {
    namespace pairing = platform::pairing;
    const auto registry = pairing::TRPairedDeviceRegistry::create();
    // A registry that answered always tells a status: without one, whether a
    // phone is paired is not known, which is no "not paired".
    if (registry->status() == pairing::TRStatusUnknown) return Asked::NoRegistry;
    if (!registry->isPaired()) return Asked::NotPaired;
    namespace relay = platform::relay;
    auto agent = platform::ipc::Connection::createForService(relay::kRLYRemoteCredentialsGrantPortName, nullptr);
    if (!agent) return Asked::NoAnswer;
    agent->setEventHandler([](const Value &) {});
    agent->activate();
    const Value reply = agent->sendWithReplySync(
        Value::Dictionary{{"command", Value(int64_t{relay::RLYRemoteCredentialCommandRequestDeviceInfo})}},
        std::chrono::seconds(30));
    agent->cancel();
    const Value *success = reply.get("success");
    return success && success->isBool() && success->boolValue() ? Asked::Kept : Asked::NoAnswer;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    // Services, IDs, names and statuses are never the empty word: an
    // account or a status kept under one is found by no one.
    for (int i = 2; i < argc; ++i)
        if (!*argv[i]) return usage();
    platform::Error error;
    if (op == "add-account" && argc >= 5) {
        int64_t type = 0;
        const std::string state = argv[4];
        if (!number(argv[3], &type) || (state != "enabled" && state != "disabled")) return usage();
        Value info = Value::dictionary();
        for (int i = 5; i < argc; ++i) {
            const std::string pair = argv[i];
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) return usage();
            // An account is removed by its ID, which is no empty word either.
            if (pair.substr(0, eq) == ids::kIDSAccountInfoUniqueIDKey && eq + 1 == pair.size()) return usage();
            info.set(pair.substr(0, eq), pair.substr(eq + 1));
        }
        if (!info.get(ids::kIDSAccountInfoUniqueIDKey)) info.set(ids::kIDSAccountInfoUniqueIDKey, Value::Uuid::random().string());
        if (!ids::addAccount(argv[2], ids::IDSAccount(info, state == "enabled", type), &error)) return failed(error);
        std::printf("%s\n", info.get(ids::kIDSAccountInfoUniqueIDKey)->stringValue().c_str());
        return 0;
    }
    if (op == "remove-account" && argc == 4) {
        const auto accounts = ids::IDSAccountController(argv[2]).accounts();
        if (std::none_of(accounts.begin(), accounts.end(), [&](const auto &a) { return a.uniqueID() == argv[3]; })) {
            std::fprintf(stderr, "corvel-idsctl: %s has no account %s\n", argv[2], argv[3]);
            return 1;
        }
        return ids::removeAccount(argv[2], argv[3], &error) ? 0 : failed(error);
    }
    if (op == "accounts" && argc == 2) {
        printValue(ids::allAccounts());
        return 0;
    }
    if ((op == "set-password" || op == "set-token") && argc == 4) {
        // A secret on the command line would show in the process list.
        std::string secret;
        if (!std::getline(std::cin, secret) || secret.empty()) {
            std::fprintf(stderr, "corvel-idsctl: no secret on standard input\n");
            return 1;
        }
        const bool ok = op == "set-password" ? ids::setPassword(argv[2], argv[3], secret, &error)
                                             : ids::setAuthToken(argv[2], argv[3], secret, &error);
        return ok ? 0 : failed(error);
    }
    if (op == "set-local-device" && argc == 4)
        return ids::setLocalDevice(argv[2], argv[3], {}, &error) ? 0 : failed(error);
    if (op == "paired-device" && argc == 2) {
        auto manager = ids::IDSPairedDeviceManager::sharedInstance();
        auto info = manager->pairedDeviceInfo();
        if (!info) {
            const Asked asked = askPairedDevice();
            if (asked == Asked::Kept) info = manager->pairedDeviceInfo();
            if (asked == Asked::NotPaired) {
                std::printf("(none)\n");
                return 0;
            }
            if (asked == Asked::NoRegistry) {
                std::fprintf(stderr, "corvel-idsctl: the paired-device registry cannot be reached\n");
                return 1;
            }
            if (!info) {
                std::fprintf(stderr, "corvel-idsctl: the paired phone has not told its device info\n");
                return 1;
            }
        }
        auto text = [&](const char *key) {
            const Value *v = info->get(key);
            return v && v->isString() ? v->stringValue() : std::string();
        };
        // The keys stay in the keychain.
        std::printf("identifier=%s name=%s hardware=%s\n", text(ids::kIDSDevicePropertyIdentifier).c_str(),
                    text(ids::kIDSDevicePropertyName).c_str(), text(ids::kIDSDevicePropertyHardwareVersion).c_str());
        return 0;
    }
    if (op == "set-id-status" && argc == 5) {
        int64_t status = 0;
        if (!number(argv[4], &status)) return usage();
        return ids::setIDStatus(argv[2], argv[3], status, &error) ? 0 : failed(error);
    }
    if (op == "sync-payloads" && argc == 2) {
        printValue(Value(ids::IDSAccountSyncIntake::sharedInstance()->receivedPayloads()));
        return 0;
    }
    return usage();
}
