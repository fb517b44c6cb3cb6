// Enabling a plug-in for a host: the instance of its service that the host
// may start, with its environment and sandbox profile; and whether an
// instance is busy, for holds that refuse busy plug-ins.

#include <unistd.h>

#include <cstdlib>

#include "platform/bundle/bundle.h"
#include "platform/shell/app_states.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/exd_server.h"

namespace software {

namespace {

using platform::Value;
using Dictionary = Value::Dictionary;

constexpr const char *kNBXServiceKey = "NBXService";
constexpr const char *kEnvironmentVariablesKey = "EnvironmentVariables";
constexpr const char *kKeyboardNetworkService = "kCNSServiceKeyboardNetwork";

std::string text(const Value &v) { return v.asString() ? *v.asString() : std::string(); }
std::string versionOf(const Value &v) { return v.asString() ? *v.asString() : v.description(); }

}  // namespace

Dictionary EXDPlugIn::serviceEnvironment(const std::optional<Dictionary> &hostEnvironment) const {
    Dictionary environment = hostEnvironment.value_or(Dictionary{});
    if (auto container = dataContainerURL()) {
        environment["HOME"] = Value(*container);
        environment["CFFIXED_USER_HOME"] = Value(*container);
        environment["TMPDIR"] = Value(*container + "/tmp");
    } else {
        EXLogOps().debug("no data container for plug-in %@(%@) %@ at %@", identifier().value_or(""), versionOf(version()),
                         uuid() ? uuid()->string() : "", path());
    }
    if (const char *sdk = std::getenv("EXTEST_SDK")) environment["EXTEST_SDK"] = Value(sdk);
    const Value service = infoKey(kNBXServiceKey);
    if (const Value *own = service.get(kEnvironmentVariablesKey); own && own->asDictionary())
        for (const auto &entry : *own->asDictionary()) environment[entry.first] = entry.second;
    return environment;
}

std::string EXDPlugIn::sandboxProfile(const std::function<std::set<std::string>()> &granted) const {
    const Value extension = infoKey(kEXExtensionKey);
    const Value *infoPoint = extension.get(kEXPointIdentifierKey);
    const std::string fromInfo = infoPoint ? text(*infoPoint) : std::string();
    if (fromInfo == "com.ovrin.keyboard-service") {
        const Value open = attribute("RequestsOpenAccess");
        return open.isBool() && open.boolValue() && granted().count(kKeyboardNetworkService) ? "plugin" : "keyboard";
    }
    if (fromInfo == "com.ovrin.flowscreen.filter-data") return "network-filter";
    const auto plugIn = plugInDictionary();
    const auto found = plugIn ? plugIn->find(kEXPointIdentifierKey) : Dictionary::const_iterator{};
    const std::string point = plugIn && found != plugIn->end() ? text(found->second) : std::string();
    if (point == "com.ovrin.glancer.extension.preview") return "glancerd";
    if (point == "com.ovrin.glancer.preview") return "glancer-preview";
    if (point == "com.ovrin.glancer.thumbnail") return "glancer-thumbnail";
    if (point == "com.ovrin.app.non-ui-extension" || point == "com.ovrin.app.non-ui-extension.multiple-instances")
        return "brambleyard-devtools";
    if (point == "com.ovrin.sendersift.message-filter") return "message-filter";
    return "plugin";
}

std::set<std::string> EXDPlugIn::allowedCNSServices(const EXDServer &server) const {
    auto app = containingPath();
    if (!app) return {};
    // Opened afresh: what the platform cached of the bundle may be stale.
    auto bundle = platform::bundle::Bundle::bundleWithPathUncached(*app);
    if (!bundle) {
        EXLogOps().info("failed to create bundle for %@", path());
        return {};
    }
    auto records = server.consentRecords(bundle->bundleIdentifier());
    if (!records) {
        EXLogOps().info("CNSAccessCopyInformationForBundle failed for %@", bundle->description());
        return {};
    }
    std::set<std::string> granted;
    for (const auto &record : *records)
        if (record.granted) granted.insert(record.service);
    return granted;
}

std::optional<platform::Error> EXDPlugIn::enableForClientEnvironment(const EXDNbxClient &client,
                                                                     const std::optional<Dictionary> &environment) const {
    const std::string name = identifier().value_or("");
    const std::string uuidText = uuid() ? uuid()->string() : std::string();
    const std::string versionText = versionOf(version());
    auto server = client.server();
    if (!server) return EXMakeErrorWithFormat(4, "unable to enable plug-in %@(%@)", name, uuidText);

    const Dictionary variables = serviceEnvironment(environment);
    const std::string profile = sandboxProfile([&] { return allowedCNSServices(*server); });
    Dictionary service;
    const Value raw = infoKey(kNBXServiceKey);
    if (raw.asDictionary()) {
        EXLogLs().debug("raw NBXService=%@", raw);
        service = *raw.asDictionary();
    } else {
        EXLogOps().info("no NBXService for plug-in; database returned %@", raw);
    }
    service[kEnvironmentVariablesKey] = Value(variables);
    service["_SandboxProfile"] = Value(profile);
    service["_OmitSandboxParameters"] = Value(true);
    EXLogOps().info("assigning plug-in %@(%@) %@ to %s sandbox", name, versionText, uuidText, profile);
    const Value overlay(Dictionary{{kNBXServiceKey, Value(std::move(service))}, {"CFBundlePackageType", Value("NBX!")}});
    EXLogOps().notice("allowing host %d %@ to use plug-in %@(%@) uuid=%@ at %@", client.pid(), client.path(), name,
                      versionText, uuidText, path());

    const Value executable = infoKey("CFBundleExecutable");
    const std::string execPath =
        executable.asString() && !executable.asString()->empty() && executable.asString()->find('/') == std::string::npos
            ? path() + "/" + *executable.asString()
            : std::string();
    if (execPath.empty() || ::access(execPath.c_str(), X_OK) != 0) {
        EXLogOps().error("failed to obtain execPath for plug-in %@(%@) bundle=%@", name, uuidText, path());
        return EXMakeErrorWithFormat(4, "cannot obtain executable path for plug-in %@(%@)", name, uuidText);
    }
    EXLogOps().debug("activation overlay=%@", overlay);
    const int status = server->enableExternalService(client.auditToken(), execPath, overlay);
    if (status != 0) {
        EXLogOps().error("jobwarden error %d trying to allow %d %@ to use plug-in %@(%@) uuid=%@ at %@", status,
                         client.pid(), client.path(), name, versionText, uuidText, path());
        return EXMakeErrorWithFormat(4, "unable to enable plug-in %@(%@)", name, uuidText);
    }
    return std::nullopt;
}

std::optional<Dictionary> EXDPlugIn::checkBusy(const EXDServer &server) const {
    const std::string bundleIdentifier = text(infoKey("CFBundleIdentifier"));
    auto instances = server.busyInstances({bundleIdentifier});
    if (!instances) return std::nullopt;
    for (const Value &instance : *instances) {
        const Value *busy = instance.get(platform::shell::kExtensionBundleIdentifierKey);
        if (busy && busy->asString() && !busy->asString()->empty())
            return Dictionary{{platform::shell::kExtensionBundleIdentifierKey, *busy}};
        EXLogOps().error("runguardd reported incomplete bundle for plug-in %@/%@", identifier().value_or(""),
                         uuid() ? uuid()->string() : "");
    }
    return std::nullopt;
}

}  // namespace software
