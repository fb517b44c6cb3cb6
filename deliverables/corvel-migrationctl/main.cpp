// corvel-migrationctl: sets the migration environment as an update or a
// restore would, and asks upgradeshiftd what a framework client may.
//
//   corvel-migrationctl status
//   corvel-migrationctl update <build>             the device now runs <build>
//   corvel-migrationctl restore <build> [different-device] [cloud]
//   corvel-migrationctl ci on|off                  the continuous-integration marker
//   corvel-migrationctl hold-plugins on|off        wait for com.ovrin.migration.executePlugins
//   corvel-migrationctl ask <msgID> [key=value …]  a request; values true/false, numbers or text

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/daemon_frame.h"
#include "platform/migration/migration_environment.h"
#include "platform/value/plist.h"

namespace {

using platform::Value;
using platform::migration::MigrationEnvironment;

int printValue(const Value &v) {
    auto text = platform::plist::serialize(v, platform::plist::Format::Xml);
    if (text) fwrite(text->data(), 1, text->size(), stdout);
    else printf("%s\n", v.description().c_str());
    return 0;
}

// An empty build is read back as none at all: a device on no build, and
// no migration would follow.
int setBuild(const std::string &build, Value::Dictionary context) {
    platform::Error error;
    if (!platform::migration::setCurrentBuildVersion(build, &error)) {
        fprintf(stderr, "cannot set the build: %s\n", error.description().c_str());
        return 1;
    }
    MigrationEnvironment::sharedInstance().setMigrationContext(context);
    return 0;
}

// Empty for a number no 64-bit value holds: strtoll would have sent the largest.
std::optional<Value> parseWord(const std::string &word) {
    if (word == "true") return Value(true);
    if (word == "false") return Value(false);
    if (const auto n = platform::parseInteger(word)) return Value(*n);
    // Digits alone (a real reads them, with no point or exponent) are a whole number too large.
    if (platform::parseReal(word) && word.find_first_of(".eE") == std::string::npos) {
        fprintf(stderr, "corvel-migrationctl: %s is past a 64-bit number\n", word.c_str());
        return std::nullopt;
    }
    return Value(word);
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-migrationctl");
    frame.addVerb("status", "", 0, 0, [](const auto &) {
        Value::Dictionary d = MigrationEnvironment::sharedInstance().contents();
        auto build = MigrationEnvironment::sharedInstance().currentBuildVersion();
        if (build) d["CurrentBuildVersion"] = Value(*build);
        return printValue(Value(std::move(d)));
    });
    frame.addVerb("update", "<build>", 1, 1, [](const auto &a) {
        if (a[0].empty()) return 2;
        return setBuild(a[0], {{"Reason", Value("Migrating after a software update to " + a[0])}});
    });
    frame.addVerb("restore", "<build> [different-device] [cloud]", 1, 3, [](const auto &a) {
        if (a[0].empty()) return 2;
        Value::Dictionary c{{"Reason", Value("Migrating after a restore from backup")},
                            {"DidRestoreFromBackup", Value(true)}};
        for (size_t i = 1; i < a.size(); ++i) {
            if (a[i] == "different-device") c["DidMigrateBackupFromDifferentDevice"] = Value(true);
            else if (a[i] == "cloud") c["DidRestoreFromCloudBackup"] = Value(true);
            else return 2;
        }
        return setBuild(a[0], std::move(c));
    });
    frame.addOnOffVerb("ci", [](bool on) {
        MigrationEnvironment::sharedInstance().setContinuousIntegrationMarker(on);
        return 0;
    });
    frame.addOnOffVerb("hold-plugins", [](bool on) {
        MigrationEnvironment::sharedInstance().setWaitForExecutePlugins(on);
        return 0;
    });
    frame.addVerb("ask", "<msgID> [key=value ...]", 1, 16, [](const auto &a) {
        // An empty word names no message, and no key.
        if (a[0].empty()) return 2;
        Value request = Value::dictionary();
        const auto msgID = parseWord(a[0]);
        if (!msgID) return 2;
        request.set("msgID", *msgID);
        for (size_t i = 1; i < a.size(); ++i) {
            auto eq = a[i].find('=');
            if (eq == std::string::npos || eq == 0) return 2;
            const auto value = parseWord(a[i].substr(eq + 1));
            if (!value) return 2;
            request.set(a[i].substr(0, eq), *value);
        }
        auto connection = platform::ipc::Connection::createForService("com.ovrin.upgradeshiftd", nullptr);
        if (!connection) return 1;
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        // The window test is answered only when refused; the daemon serves a
        // connection's requests in order, so the phase asked after it is
        // answered once the test has ended.
        const bool windowTest = msgID->isInt() && *msgID->asInt() == 2;
        auto refusal = std::make_shared<Value>();
        if (windowTest)
            connection->sendWithReply(request, nullptr, [refusal](const Value &r) {
                if (!platform::ipc::isErrorEvent(r)) *refusal = r;
            });
        Value reply = connection->sendWithReplySync(
            windowTest ? Value(Value::Dictionary{{"msgID", Value(int64_t{9})}}) : request, std::chrono::hours(1));
        // What the connection's queue was handed before the reply has run.
        connection->queue()->sync([] {});
        connection->cancel();
        if (platform::ipc::isErrorEvent(reply)) {
            fprintf(stderr, "corvel-migrationctl: no answer: %s\n", platform::ipc::errorDescription(reply).c_str());
            return 1;
        }
        if (windowTest) reply = refusal->isNull() ? Value::dictionary() : *refusal;
        printValue(reply);
        // A refused request is a failure, its reason printed with it.
        return reply.get("error") ? 1 : 0;
    });
    // A tool only: without a verb it says how it is used, and serves nothing.
    if (argc < 2) return frame.usage();
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &, platform::Error *) { return false; });
}
