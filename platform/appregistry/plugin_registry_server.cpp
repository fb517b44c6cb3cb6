// The service core's plug-in records (plugin_registry.h has the protocol).

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/base/utf8.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_identity.h"
#include "platform/containers/containers.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/reply.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"

namespace platform::appregistry {
namespace {

// Keeps the registry's plug-in records in plugins_ and answers the requests about them.
// plugInRequest answers look-ups first, for any caller, then checks the caller's entitlement
// before it goes on to a change. A change edits plugins_ and knowledge_ in memory and calls
// save(); if that fails both are put back from copies, otherwise tellPlugIns sends the changed
// records to the watchers. Records are found by their canonical folder, so a path from a request
// goes through canonical() before it is compared. loadPlugIns and savePlugIns carry the list to
// and from the stored registry value under the key "plugins".
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-appregistryd", "plugins");
    return *h;
}

// The container manager answers at once or not at all here: a registration
// waits no longer for a data container.
constexpr auto kContainerTimeout = std::chrono::seconds(5);

// Gives one spelling per folder, so that paths can be compared as strings. The weakly canonical
// form resolves links in the part that exists and accepts a tail that does not.
std::string canonical(const std::string &path) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(path, ec);
    // When the path cannot be resolved it is used as given. Trailing slashes go too, except for
    // "/" itself, since "/a/b/" and "/a/b" would otherwise be different keys.
    std::string out = ec ? path : c.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Whether folder lies strictly inside parent, by whole path components.
bool inside(const std::string &folder, const std::string &parent) {
    // With parent "/Applications" (13 characters), "/Applications/A" passes: 15 is more than 14
    // and character 13 is a slash. "/ApplicationsOld/A" has an 'O' there and fails, and
    // "/Applications" itself is too short.
    return !parent.empty() && folder.size() > parent.size() + 1 && folder.compare(0, parent.size(), parent) == 0 &&
           folder[parent.size()] == '/';
}

// A missing key and a value that is not a string both give "", so callers have just the empty case
// to test.
std::string infoString(const Value &info, const char *key) {
    const Value *v = info.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

// The bundle folder on this machine for a path given either way.
std::string hostFolder(const std::string &path) { return canonical(paths::resolve(plugInDevicePath(path))); }

}  // namespace

// Appends to plugins_ without clearing it. An entry that does not convert to a record is skipped
// and the others still load.
void AppRegistryServer::loadPlugIns(const Value &stored) {
    const Value *list = stored.get("plugins");
    if (!list || !list->asArray()) return;
    for (const Value &v : *list->asArray())
        if (auto r = plugInRecordFromValue(v)) plugins_.push_back(std::move(*r));
}

// Stores whole records, not summaries, so that their Info and plug-in dictionaries are there again
// after a load.
void AppRegistryServer::savePlugIns(Value &stored) const {
    Value::Array list;
    for (const auto &p : plugins_) list.push_back(plugInRecordToValue(p));
    stored.set("plugins", Value(std::move(list)));
}

// The event name becomes the single key of the message, with the changed records as its list. Call
// it after a successful save, since watchers cannot take back what they were told.
void AppRegistryServer::tellPlugIns(const char *event, const std::vector<PlugInRecord> &changed) {
    notify::post(kApplicationsChangedNotification);
    Value::Array list;
    for (const auto &r : changed) list.push_back(plugInRecordToValue(r));
    Value note = Value::dictionary();
    note.set(event, Value(std::move(list)));
    // One pass both sends and tidies up: the predicate sends the note to a live watcher and
    // returns true, for removal, where the connection is gone.
    std::erase_if(watchers_, [&](const std::weak_ptr<ipc::Connection> &w) {
        auto c = w.lock();
        if (!c) return true;
        c->send(note);
        return false;
    });
}

// Returns false just for a type it does not know, leaving the message to the caller. True means
// dealt with, which includes refusals.
bool AppRegistryServer::plugInRequest(const std::shared_ptr<ipc::Connection> &peer, const std::string &type,
                                      const Value &message, Value &reply) {
    if (type != "registerPlugin" && type != "unregisterPlugin" && type != "plugins" && type != "clearSchemaCaches")
        return false;
    auto answer = [&](bool result, const std::string &reason = {}) {
        ipc::sendResult(*peer, reply, result, reason);
    };
    // pathValue is kept beside path because the two differ for a "path" that is not a string: the
    // look-up still takes the path branch, with "" as the path, and finds nothing.
    const Value *pathValue = message.get("path");
    const std::string path = pathValue && pathValue->asString() ? *pathValue->asString() : std::string();
    // The folder must already be canonical, as bundlePath is; the comparison is by plain string.
    auto byFolder = [&](const std::string &folder) {
        return std::find_if(plugins_.begin(), plugins_.end(), [&](const PlugInRecord &p) { return p.bundlePath == folder; });
    };

    if (type == "plugins") {
        // A look-up has no effect besides its answer, so without a reply to fill there is nothing
        // to do.
        if (reply.isNull()) return true;
        Value::Array list;
        const Value *summary = message.get("summary");
        const bool summaries = summary && summary->boolValue();
        // Hides the namespace's function of the same name, so that the branches below apply the
        // caller's choice of summaries without passing it on.
        auto plugInRecordToValue = [summaries](const PlugInRecord &p) {
            return appregistry::plugInRecordToValue(p, summaries);
        };
        if (const Value *uuid = message.get("uuid")) {
            // The UUID may come as text or as a UUID value. Text that does not parse leaves wanted
            // empty and the list stays empty.
            auto wanted = uuid->asString() ? Value::Uuid::fromString(*uuid->asString()) : uuid->asUuid();
            for (const auto &p : plugins_)
                if (wanted && p.uuid == *wanted) list.push_back(plugInRecordToValue(p));
        } else if (pathValue) {
            if (auto it = byFolder(hostFolder(path)); !path.empty() && it != plugins_.end())
                list.push_back(plugInRecordToValue(*it));
        } else if (const Value *app = message.get("application")) {
            const std::string folder = app->asString() ? hostFolder(*app->asString()) : std::string();
            auto found = std::find_if(apps_.begin(), apps_.end(), [&](const ApplicationRecord &a) {
                auto resolved = a.bundleFolder.empty() ? std::nullopt : resolveBundleFolder(a.bundleFolder);
                return resolved && canonical(*resolved) == folder;
            });
            if (found == apps_.end()) {
                // No app at that folder: the reply goes out without a "plugins" key, which tells
                // this case from an app that has no plug-ins and gets an empty list.
                peer->send(reply);
                return true;
            }
            // Compares the app identifier noted when the plug-in was registered, not the folders.
            for (const auto &p : plugins_)
                if (p.containingIdentifier == found->bundleID) list.push_back(plugInRecordToValue(p));
        } else {
            for (const auto &p : plugins_) list.push_back(plugInRecordToValue(p));
        }
        reply.set("plugins", Value(std::move(list)));
        peer->send(reply);
        return true;
    }

    // From here on requests need the entitlement. A new request that changes anything belongs
    // below this check.
    if (!peer->hasEntitlement(kInstallEntitlement)) {
        // Limits the logging only; the refusal is answered either way.
        if (peer->mayLogRefusal())
            logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(), kInstallEntitlement);
        answer(false, std::string("missing entitlement '") + kInstallEntitlement + "'");
        return true;
    }
    if (type == "clearSchemaCaches") {
        // Records are read from the bundles when registered; there is no
        // schema cache to drop.
        answer(true);
        return true;
    }
    const std::string folder = hostFolder(path);
    if (type == "unregisterPlugin") {
        auto it = path.empty() ? plugins_.end() : byFolder(folder);
        if (it == plugins_.end()) {
            answer(false, "no plug-in registered at " + path);
            return true;
        }
        // A change the registry cannot write is undone, untold.
        const std::vector<PlugInRecord> before = plugins_;
        const KnowledgeState knownBefore = knowledge_;
        // The copy in before has to exist by now, because this move empties the element that a
        // failed save must bring back.
        PlugInRecord gone = std::move(*it);
        plugins_.erase(it);
        ++knowledge_.sequenceNumber;
        if (!save()) {
            plugins_ = before;
            knowledge_ = knownBefore;
            answer(false, "cannot write the registry");
            return true;
        }
        logger().notice("Unregistered %@", gone.description());
        tellPlugIns("pluginsWillUninstall", {gone});
        answer(true);
        return true;
    }

    // registerPlugin: the folder must be a bundle in an application folder
    // or under the system folder.
    std::vector<std::string> allowed = resolvedApplicationFolders();
    {
        std::error_code ec;
        // Unlike weakly_canonical this fails for a folder that does not exist, and the system
        // folder is then simply not among the allowed ones.
        auto system = std::filesystem::canonical(paths::resolve(kSystemFolder), ec);
        if (!ec) allowed.push_back(system.string());
    }
    const std::string device = plugInDevicePath(path);
    auto resolved = path.empty() ? std::nullopt : resolveBundleFolderIn(device, allowed);
    if (!resolved) {
        answer(false, path + " is no bundle folder inside the application or system folders");
        return true;
    }
    // The same form hostFolder() produces, so later requests for this folder find the record
    // through byFolder.
    const std::string bundlePath = canonical(*resolved);
    Error error;
    auto bundle = bundle::Bundle::bundleWithCanonicalPathUncached(bundlePath, &error);
    const Value info = bundle ? bundle->infoDictionary() : Value();
    // Points into info, which therefore has to outlive the copy of the dictionary made below.
    const Value *extension = info.get("QFExtension");
    if (!bundle || infoString(info, "CFBundleIdentifier").empty() || !extension || !extension->isDictionary()) {
        answer(false, path + " is no plug-in bundle (an identifier and a QFExtension dictionary)");
        return true;
    }
    // Both paths and the Info dictionary become part of the record, so they are checked before any
    // of it is built.
    if (!isValidUTF8(device) || !isValidUTF8(bundlePath) || !holdsOnlyUTF8(info)) {
        // The reason quotes the path, so its bad bytes are replaced to keep the answer itself
        // valid UTF-8.
        answer(false, withBadUTF8Replaced(path) + " names text that is not UTF-8");
        return true;
    }
    PlugInRecord r;
    r.uuid = Value::Uuid::random();
    r.plugInIdentifier = infoString(info, "CFBundleIdentifier");
    r.bundleIdentifier = r.plugInIdentifier;
    r.bundleVersion = infoString(info, "CFBundleVersion");
    r.bundleFolder = device;
    r.bundlePath = bundlePath;
    r.plugInDictionary = *extension->asDictionary();
    r.registrationDate = Value::Date::now().unixTime();
    // Both sides are canonical, so a link to a system folder compares equal to its target. A base
    // that does not exist is passed over.
    for (const char *system : {kSystemFolder, "/Applications"}) {
        std::error_code ec;
        auto base = std::filesystem::canonical(paths::resolve(system), ec);
        if (!ec && inside(bundlePath, base.string())) r.onSystemPartition = true;
    }
    r.localizedShortName = infoString(info, "CFBundleName");
    r.localizedName = infoString(info, "CFBundleDisplayName");
    if (r.localizedName.empty()) r.localizedName = r.localizedShortName;
    r.originalIdentifier = r.plugInIdentifier;
    // The containing bundle: the registered app or extension whose folder
    // holds this one (the innermost).
    size_t best = 0;
    // Folders that hold this one are all prefixes of its path, so the longest is the innermost.
    // For a plug-in in "/Applications/A.app/Watch/W.app/PlugIns" the candidates have 19 and 31
    // characters, and W.app wins in whichever order the apps come.
    for (const ApplicationRecord &a : apps_) {
        auto appFolder = a.bundleFolder.empty() ? std::nullopt : resolveBundleFolder(a.bundleFolder);
        if (!appFolder) continue;
        const std::string c = canonical(*appFolder);
        if (!inside(bundlePath, c) || c.size() <= best) continue;
        best = c.size();
        r.containingIdentifier = a.bundleID;
        r.containingBundlePath = c;
        r.containingLocalizedName = a.displayName;
        r.containingIsApplication = a.isApplication();
        r.containingIsPlaceholder = a.isPlaceholder;
    }
    const std::string executable = infoString(info, "CFBundleExecutable");
    // A missing name, or one with a slash, is not looked at: entitlements and signer stay empty
    // and the registration goes on.
    if (!executable.empty() && executable.find('/') == std::string::npos) {
        const std::string program = bundlePath + "/" + executable;
        r.entitlements = ipc::EntitlementPolicy::shared().entitlements(program);
        const auto identity = codesign::codeIdentityOfExecutable(program);
        if (identity.isValidlySigned() && identity.signer) {
            static const char *hex = "0123456789abcdef";
            // Two digits for each byte, high half first: 0xa7 gives "a7" and 0x05 gives "05".
            for (uint8_t b : identity.signer->fingerprint()) {
                r.signer += hex[b >> 4];
                r.signer += hex[b & 15];
            }
        }
    }
    // info is known to be a dictionary here, since QFExtension was found in it.
    r.infoDictionary = *info.asDictionary();
    {
        // Its data container, made by the container manager for the plug-in.
        Value request = Value::dictionary();
        request.set(containers::kKeyCommand, static_cast<uint64_t>(containers::kCommandCreateOrLookup));
        request.set(containers::kKeyContainerClass, static_cast<uint64_t>(containers::kClassPluginData));
        request.set(containers::kKeyIdentifier, r.plugInIdentifier);
        request.set(containers::kKeyCreateIfNecessary, true);
        request.set(containers::kKeyUserID, containers::kCallerUserId);
        uint64_t code = 0;
        // Holds up this request until the answer or the timeout. A failure is logged and leaves
        // dataContainerPath empty; it does not stop the registration.
        auto got = containers::sendRequest(request, &code, kContainerTimeout);
        const Value *replyCode = got ? got->get(containers::kReplyError) : nullptr;
        const Value *replyPath = got ? got->get(containers::kReplyPath) : nullptr;
        if (replyCode && replyCode->uintValue() == containers::kErrorNone && replyPath && replyPath->asString())
            r.dataContainerPath = *replyPath->asString();
        else
            logger().error("No data container for %s (error %llu)", r.plugInIdentifier,
                           static_cast<unsigned long long>(replyCode ? replyCode->uintValue() : code));
    }
    const std::vector<PlugInRecord> before = plugins_;
    const KnowledgeState knownBefore = knowledge_;
    // Raised once even when a record is replaced, and before save() so that the new number is
    // written with the new list.
    ++knowledge_.sequenceNumber;
    std::optional<PlugInRecord> replaced;
    // The old record is kept for the watchers. The new one goes to the end of the list, not into
    // the old one's place.
    if (auto it = byFolder(bundlePath); it != plugins_.end()) {
        replaced = std::move(*it);
        plugins_.erase(it);
    }
    plugins_.push_back(r);
    if (!save()) {
        plugins_ = before;
        knowledge_ = knownBefore;
        answer(false, "cannot write the registry");
        return true;
    }
    // The removal is told before the installation, so a watcher that keys by path or identifier
    // does not drop the new record on hearing of the old one.
    if (replaced) tellPlugIns("pluginsWillUninstall", {*replaced});
    logger().notice("Registered %@", r.description());
    tellPlugIns("pluginsDidInstall", {r});
    if (!reply.isNull()) reply.set("plugin", plugInRecordToValue(r));
    answer(true);
    return true;
}

}  // namespace platform::appregistry
