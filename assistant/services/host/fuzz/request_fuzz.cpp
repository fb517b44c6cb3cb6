// What voicesyncsvc takes from the assistant daemon: one call of its
// exported interface, as the connection hands it over. The first byte picks
// the selector, the rest is a property-list array of the arguments: strings
// (paths, class names, keys), dictionaries (command dictionaries), and a
// dictionary holding "syncInfo" for a sync info of any shape; each becomes
// the archive the wire carries. The plug-in folder holds one bundle without
// code, so paths inside, beside and outside it all come up.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "assistant/services/host/plugin_loading.h"
#include "assistant/services/host/service_client.h"
#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/assistant/provider_service.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;
namespace assistant_fw = platform::assistant;

const char *const kSelectors[] = {
    "doCommandForServicePath:className:infoDictionary:reply:",
    "beginSyncForServicePath:className:requestUUID:info:reply:",
    "fetchCurrentSyncSnapshotForServicePath:className:key:completion:",
    "clearDomainObjectsForServicePath:className:",
    "preheatBundleForServicePath:",
    "runMaintenanceWorkForServicePath:className:completion:",
};
constexpr bool kWantsReply[] = {true, true, true, false, false, true};

struct Host {
    std::string bundle;
    std::shared_ptr<assistant::ASServicesMonitor> monitor;
    std::shared_ptr<assistant::ASServiceClient> client;
    std::shared_ptr<platform::proxy::Interface> interface;
};

Host &host() {
    static Host *h = [] {
        platform::log::setStderrEnabled(false);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        static const corvel::testing::FuzzRoot root("voicesync-request-fuzz");
        auto *made = new Host();
        const std::string plugins = assistant_fw::VFServicePluginsURL();
        made->bundle = plugins + "/Codeless.bundle";
        std::filesystem::create_directories(made->bundle);
        std::filesystem::create_directories(plugins + "-evil/Codeless.bundle");
        platform::plist::writeFileAtomically(
            made->bundle + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.ovrin.fuzz.codeless")},
                                    {"CFBundleExecutable", Value("Missing")}}),
            platform::plist::Format::Xml);
        platform::bundle::setAllowedDirectories({plugins});
        made->monitor = std::make_shared<assistant::ASServicesMonitor>(std::chrono::hours(1), [](int) {});
        made->client = assistant::ASServiceClient::create(std::weak_ptr<platform::proxy::Connection>(), made->monitor,
                                                          std::chrono::milliseconds(1));
        made->interface = assistant_fw::providerServiceInterface();
        return made;
    }();
    return *h;
}

// One argument as the wire carries it: null, or an archive.
Value argument(const Value &v, const Host &h) {
    if (v.isNull()) return Value();
    if (const Value *info = v.get("syncInfo")) {
        auto s = std::make_shared<assistant_fw::VFSyncInfo>();
        s->anchor = info->get("anchor") ? info->get("anchor")->stringValue() : "";
        s->validity = info->get("validity") ? info->get("validity")->stringValue() : "";
        s->key = info->get("key") ? info->get("key")->stringValue() : "";
        s->count = static_cast<int32_t>(info->get("count") ? info->get("count")->intValue() : 0);
        s->forVerification = info->get("verify") && info->get("verify")->boolValue();
        if (const Value *meta = info->get("meta")) s->appMetadata = *meta;
        auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(s);
        return data ? Value(*data) : Value();
    }
    // "@bundle…" stands for the bundle's own path with the rest after it.
    if (v.isString() && v.stringValue().rfind("@bundle", 0) == 0) {
        auto data = platform::archive::archiveValue(Value(h.bundle + v.stringValue().substr(7)));
        return data ? Value(*data) : Value();
    }
    if (v.isData() && v.asData()->size() > 0 && (*v.asData())[0] == 0x62) return v;  // a raw archive
    auto data = platform::archive::archiveValue(v);
    return data ? Value(*data) : Value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Host &h = host();
    if (size < 1) return 0;
    auto value = platform::plist::parse({data + 1, size - 1});
    if (!value || !value->isArray()) return 0;
    const size_t which = data[0] % std::size(kSelectors);
    Value::Array arguments;
    for (const Value &v : *value->asArray()) arguments.push_back(argument(v, h));
    Value message = Value::dictionary();
    message.set("com.ovrin.proxy.selector", Value(kSelectors[which]));
    message.set("com.ovrin.proxy.arguments", Value(std::move(arguments)));
    if (kWantsReply[which] || (data[0] & 0x80)) {
        platform::Bytes context(16, 0);
        context[8] = 1;
        message.set(platform::ipc::kReplyContextKey, Value(std::move(context)));
    }
    platform::proxy::Connection::performIncomingCall(h.interface, h.client, message, [](const Value &) {}, "the fuzzer");
    // Let the work each request queued finish before the next.
    for (auto qos : {assistant::QualityOfService::UserInteractive, assistant::QualityOfService::Utility}) {
        assistant::_ASQueueForBundlePath(h.bundle, qos)->sync([] {});
        assistant::_ASQueueForBundlePath("/", qos)->sync([] {});
    }
    assistant::maintenanceQueue()->sync([] {});
    assistant::bundleLoadingQueue()->sync([] {});
    return 0;
}
