/*
 * Decides whether a client may use a consent-guarded service and puts the answer in a reply
 * dictionary, where a missing "result" means refusal. Requests from a connected peer enter through
 * handle_CNSAccessRequest, those from a paired device through consentd_sync_CNSAccessRequest, and
 * both end in do_CNSAccessRequest. That function tries entitlements, overrides, the stored access
 * row and parental controls in a fixed order, and turns to the phone or an alert here when none of
 * them settles it. write_allowed and write_denied store the answer, and sync_step reports it to
 * the paired device. Requests share the database and one prompt semaphore; a request that had to
 * wait for the semaphore reads the row again before it prompts.
 */
#include "system/consent/access.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <semaphore>

#include "platform/alert/alert.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/task/task.h"
#include "platform/dispatch/group.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sandbox/sandbox.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/client_sdk.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_controller.h"
#include "system/consent/sync_database.h"
#include "system/consent/sync_session.h"

namespace sys {

using platform::Value;

namespace {

// A missing key and a value of another type both read as an empty string, so callers need one test
// for emptiness. A request without a usable "service" is refused that way.
std::string string_of(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// Anything that is not an array contains nothing, so an entitlement with the wrong shape grants
// nothing. The match is on the whole string and is case-sensitive.
bool array_contains(const Value &array, const std::string &text) {
    const Value::Array *items = array.asArray();
    if (!items) return false;
    for (const Value &item : *items)
        if (item.isString() && item.stringValue() == text) return true;
    return false;
}

// Stores a grant and, for services that track it, the time of use, both in one transaction so that
// a failed second write does not leave the first standing alone. The database helpers return true
// on failure, hence the negation: this function returns true on success. With update_access false
// and no time tracking it writes nothing and still succeeds.
bool write_allowed(const std::string &service, const Value &info, const Client &client, bool update_access) {
    return !db_transaction([&] {
        // Skipped when the stored row already says allowed and no rule asks for a rewrite; an
        // ordinary repeat request then touches at most access_times.
        if (update_access &&
            db_statement(
                "INSERT OR REPLACE INTO access (service, client, client_type, allowed, prompt_count, csreq, "
                "policy_id) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6)",
                [&](sqlite3_stmt *s) {
                    db_bind_text(s, 1, service);
                    db_bind_text(s, 2, client.client());
                    db_bind_int64(s, 3, client.client_type());
                    // The count is stored as 1, not 0, because a count of 0 means "not decided
                    // yet" to do_CNSAccessRequest. If the row is later switched to denied, the 1
                    // keeps a default-allow rule from granting it again.
                    db_bind_int64(s, 4, 1);
                    db_bind_null(s, 5);
                    if (client.policy_id())
                        db_bind_int64(s, 6, *client.policy_id());
                    else
                        db_bind_null(s, 6);
                },
                nullptr, true))
            return true;
        // The key's presence alone turns tracking on; its value is not read.
        if (info.contains(kServiceTrackAccessTimes) &&
            db_statement(
                "INSERT OR REPLACE INTO access_times (service, client, client_type, last_used_time, policy_id) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                [&](sqlite3_stmt *s) {
                    db_bind_text(s, 1, service);
                    db_bind_text(s, 2, client.client());
                    db_bind_int64(s, 3, client.client_type());
                    // Whole seconds since the Unix epoch. The row is replaced, so only the latest
                    // use is kept.
                    db_bind_int64(s, 4, static_cast<int64_t>(std::time(nullptr)));
                    if (client.policy_id())
                        db_bind_int64(s, 5, *client.policy_id());
                    else
                        db_bind_null(s, 5);
                },
                nullptr, true))
            return true;
        return false;
    });
}

// One consent prompt at a time.
std::binary_semaphore &prompt_semaphore() {
    // Built on first use and shared by the whole process. The count of 1 must be given back
    // exactly once per acquire, which the Holding guard in do_CNSAccessRequest takes care of.
    static std::binary_semaphore semaphore(1);
    return semaphore;
}

// How long an alert stays up unanswered before it counts as cancelled.
std::chrono::seconds prompt_timeout() {
    const Value v = platform::prefs::copyValue(kConsentdPreferencesDomain, kPromptTimeoutKey);
    const int64_t seconds = v.intValue(kDefaultPromptTimeoutSeconds);
    // A preference of 0 or below falls back to the default: with a default of 60, say, a stored 0
    // or -5 gives 60, while 10 stays 10.
    return std::chrono::seconds(seconds > 0 ? seconds : kDefaultPromptTimeoutSeconds);
}

// A text of the framework's table; none when the table lacks it.
std::optional<std::string> framework_string(const platform::bundle::Bundle &bundle, const std::string &key,
                                            const std::string &table) {
    std::string text = bundle.localizedStringForKeyValueTable(key, "", table);
    // A table that echoes the key back has no entry for it, so this counts as missing just like an
    // empty text. Otherwise a raw key would show up in the alert.
    if (text.empty() || text == key) return std::nullopt;
    return text;
}

// Puts the name in place of the first "%@" only; a format without one comes back unchanged. "%@
// wants access" with the name "Demo" gives "Demo wants access".
std::string with_name(const std::string &format, const std::string &name) {
    std::string out = format;
    const auto at = out.find("%@");
    if (at != std::string::npos) out.replace(at, 2, name);
    return out;
}

// What purpose_string_for_client found out about the text explaining why the client wants access.
struct Purpose {
    // False means the lookup itself failed and the request must stop. It can be true with no usage
    // text at all.
    bool ok = false;
    std::optional<std::string> usage;
    // True when a missing usage text is reason enough to refuse. It matters only while usage is
    // empty.
    bool required = false;
};

// Looks for the usage text in the client's Info.plist and, when it is absent, lets the SDK the
// client was built with decide whether that is fatal. Older clients may fall back to a secondary
// key or to a default text from the framework's table.
Purpose purpose_string_for_client(const std::string &service, const Value &info, const Client &client,
                                  const platform::bundle::Bundle &framework, const std::string &table) {
    Purpose out;
    const Value *key = info.get(kServicePurposeKey);
    // A client without a bundle has no Info.plist to search, and a service without a purpose key
    // asks for no text. Both may prompt without one.
    if (!client.bundle() || !key) {
        out.ok = true;
        return out;
    }
    auto bundle = platform::bundle::Bundle::bundleWithPathUncached(client.bundle()->bundlePath());
    if (!bundle) {
        cns_access_log().error("Failed to allocate _CFBundleCreateUnique()  client %s", client.bundle()->bundlePath());
        return out;
    }
    if (const Value *usage = bundle->infoDictionary().get(key->stringValue()); usage && usage->isString()) {
        out.usage = usage->stringValue();
        out.ok = true;
        return out;
    }
    const Value *minimumValue = info.get(kServiceMinimumSDKVersion);
    const uint64_t minimum = minimumValue ? minimumValue->uintValue() : kDefaultMinimumSDKVersion;
    cns_access_log().info("No usage string found (key:%s) for client[%d] in bundle:%s", key->stringValue(),
                          client.pid(), bundle->bundlePath());
    uint32_t version = 0;
    // Without a known SDK version the rule below cannot be applied, so ok stays false and the
    // request is refused instead of being treated as an old client.
    if (!client_sdk_version(client, version)) return out;
    // With a service minimum of 10, a client at 10 or 12 must have the text and one at 9 need not,
    // unless the secondary key below changes that.
    out.required = version >= minimum;
    if (version < minimum) {
        if (const Value *secondary = info.get(kServiceSecondaryPurposeKey)) {
            const Value *usage = bundle->infoDictionary().get(secondary->stringValue());
            if (usage && usage->isString())
                out.usage = usage->stringValue();
            else
                out.required = version >= kDefaultMinimumSDKVersion;
        } else if (info.contains(kServiceUseDefaultPurposeString)) {
            out.usage = framework_string(framework, "REQUEST_DEFAULT_PURPOSE_STRING_SERVICE_" + service, table);
        }
    }
    out.ok = true;
    return out;
}

// Stores a refusal, replacing any row for the same service and client. The count matters as much
// as the zero in "allowed": any count above 0 stops later requests before a prompt, so callers
// must pass at least 1 for the answer to last.
bool write_denied(const std::string &service, const Client &client, int64_t prompt_count) {
    return !db_statement(
        "INSERT OR REPLACE INTO access (service, client, client_type, allowed, prompt_count, csreq, policy_id) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6)",
        [&](sqlite3_stmt *s) {
            db_bind_text(s, 1, service);
            db_bind_text(s, 2, client.client());
            db_bind_int64(s, 3, client.client_type());
            db_bind_int64(s, 4, prompt_count);
            db_bind_null(s, 5);
            if (client.policy_id())
                db_bind_int64(s, 6, *client.policy_id());
            else
                db_bind_null(s, 6);
        });
}

// Asks the user; the answer is stored. Runs holding the prompt semaphore.
bool prompt(const RequestPeer &peer, const Value &request, const std::string &service, const Value &info,
            const Client &client, int64_t prompt_count, const std::optional<std::string> &usage, Value &reply) {
    // Returning true means an alert was shown and has ended, not that access was given; the answer
    // is in reply. False means no alert went up and nothing was stored, and the caller then sends
    // no sync update.
    const std::string function = string_of(request, "function");
    auto name = client.displayName();
    if (!name || name->empty()) {
        cns_access_log().error("Unable to prompt for client without display name (%s)", client.path());
        return false;
    }
    cns_access_log().notice("Prompting for access to %s from %s", service, client.path());
    // This table serves the header and the default purpose text. The info text and the button
    // titles are read from "Localizable" whatever the service.
    std::string table = "Localizable";
    if (service == "kCNSServiceMirrin") {
        table = "Localizable-J8Q";
        cns_access_log().debug("Using Localizable-J8Q strings table");
    }
    auto framework = platform::bundle::Bundle::bundleWithPathUncached(platform::paths::resolve(kCNSFrameworkPath));
    if (!framework) return false;
    auto header = framework_string(*framework, "REQUEST_ACCESS_SERVICE_" + service, table);
    if (!header) return false;
    // A text taken from the phone app's placeholder wins outright, and the client's own Info.plist
    // and SDK version are not consulted.
    const Purpose purpose =
        usage ? Purpose{true, usage, false} : purpose_string_for_client(service, info, client, *framework, table);
    if (!purpose.ok) return false;
    if (!purpose.usage && purpose.required) {
        // required is set only after the purpose key was found in info, so this lookup cannot come
        // back null.
        const std::string key = info.get(kServicePurposeKey)->stringValue();
        cns_access_log().error("Refusing %s for service %s and client %s[%d] without %s key", function, service,
                               client.bundle() ? client.bundle()->bundlePath() : client.path(), client.pid(), key);
        // The abort text speaks to the app that asked. With a target token the asker is another
        // process, so it gets a plain refusal.
        if (!request.get("target_token")) {
            reply.set("abort", "This app has crashed because it attempted to access privacy-sensitive data without a "
                               "usage description.  The app's Info.plist must contain an " +
                                   key + " key with a string value explaining to the user how the app uses this data.");
            reply.set("problem_key", key);
        }
        return false;
    }
    // Info text comes first, then a blank line, then the usage text; either may be missing. With
    // both missing the alert shows its header and buttons alone.
    std::optional<std::string> message = purpose.usage;
    if (info.contains(kServiceAlertInfoString)) {
        if (auto extra = framework_string(*framework, "REQUEST_ACCESS_INFO_SERVICE_" + service, "Localizable")) {
            const std::string infoText = with_name(*extra, *name);
            message = purpose.usage ? infoText + "\n\n" + *purpose.usage : infoText;
        }
    }
    auto allow = framework_string(*framework, "REQUEST_ACCESS_ALLOW", "Localizable");
    auto deny = framework_string(*framework, "REQUEST_ACCESS_DENY", "Localizable");
    const std::string framework_path = framework->bundlePath();
    if (!allow || !deny || framework_path.empty()) return false;
    platform::alert::AlertContent content;
    content.flags = platform::alert::kAlertFlagNoDefaultButton;
    content.localizationURL = "file://" + framework_path + (framework_path.back() == '/' ? "" : "/");
    content.header = with_name(*header, *name);
    content.message = message.value_or("");
    content.defaultButton = *allow;
    content.alternateButton = *deny;
    content.timeoutSeconds = static_cast<double>(prompt_timeout().count());
    auto alert = platform::alert::UserAlert::post(content);
    if (!alert) return false;
    // An alert nobody answers ends at its time-out as cancelled; a client
    // that has gone takes its alert with it.
    auto done = std::make_shared<platform::dispatch::Semaphore>(0);
    // The handler holds its own reference to the semaphore, so it may still signal after the loop
    // below has left early and this function has returned.
    alert->setResponseHandler(platform::dispatch::Queue::global(), [done](platform::alert::Response) { done->signal(); });
    // Waits in slices of 200 ms so that a dropped connection is noticed soon. Without a
    // connectionAlive callback, as for sync requests, only the response or the time-out ends the
    // wait.
    while (!done->wait(std::chrono::milliseconds(200))) {
        if (peer.connectionAlive && !peer.connectionAlive()) {
            alert->cancel();
            break;
        }
    }
    // The low two bits tell which button ended the alert; higher bits are dropped before
    // comparing. No response at all counts as cancelled. Cancelling stores no row, so the next
    // request may prompt again.
    const uint32_t answer = static_cast<uint32_t>(alert->response().value_or(platform::alert::kResponseCancel)) & 3u;
    if (answer == platform::alert::kResponseDefault) {
        // The grant is stored before the extension is issued, and "result" is set only when both
        // succeed. If issuing fails, the row remains and the next request finds it.
        if (write_allowed(service, info, client, true) && issue_service_extension(service, reply)) reply.set("result", true);
    } else if (answer == platform::alert::kResponseAlternate) {
        // Requests reach the prompt with a count that is not above 0, normally 0, so the stored
        // count becomes 1 and the next request is denied without an alert.
        write_denied(service, client, prompt_count + 1);
    }
    // Sent for a cancelled alert too, although no row changed then.
    post_access_changed();
    return true;
}

// Tells the phone of a decision taken here, when syncing is on.
void sync_step(const std::string &service, const Client &client, const Value &reply, int32_t update_type,
               bool *sync_sent) {
    auto controller = CNSDSyncController::sharedSyncController();
    if (!controller || !controller->isSyncingEnabled()) return;
    cns_sync_log().debug("%s: Sending potential syncAccessUpdate for: %s, %s", "do_CNSAccessRequest", service,
                         client.client());
    // A reply without a true boolean "result" is reported as a denial; this includes an alert that
    // was cancelled or timed out.
    const Value *result = reply.get("result");
    const bool granted = result && result->isBool() && result->boolValue();
    controller->syncAccessUpdateForServiceIdentifier(service, client.client(), static_cast<int32_t>(client.client_type()),
                                                     granted ? kCNSDSyncAccessStatusAllow : kCNSDSyncAccessStatusDeny,
                                                     update_type);
    // Tells consentd_sync_CNSAccessRequest that an update has gone out, so it does not send its
    // backstop as well. The flag is left untouched when syncing is off.
    if (sync_sent) *sync_sent = true;
}

}  // namespace

// Adds a sandbox extension token to the reply when the service calls for one. True also covers
// services that need none, so false means only that a needed token could not be issued. Callers
// must run this before setting "result", or a client could be told yes without the token it needs.
bool issue_service_extension(const std::string &service, Value &reply) {
    const Value *info = service_info(service);
    if (!info || !info->contains(kServiceSandboxExtension)) return true;
    const std::string token = platform::sandbox::issueFileReadExtension("com.ovrin.cns." + service, "/");
    if (token.empty()) return false;
    reply.set("extension", token);
    return true;
}

// Handles extensions that run on the wrist for an app whose usage text lives on the phone. Unknown
// means carry on here, with usage filled in when the placeholder supplied a text. Denied ends the
// request, and ReQuery asks the caller to read the stored row again.
int32_t consentd_sync_slave_handle_bandkit_app(const Client &client, const std::string &service, const Value &info,
                                               std::optional<std::string> &usage) {
    constexpr const char *kPlaceholderName = "com.ovrin.bundleplacement.companion_placeholder";
    // The caller may come here more than once for one request, so a text from an earlier pass must
    // not linger.
    usage.reset();
    auto controller = CNSDSyncController::sharedSyncController();
    if (!controller || !controller->isSyncingEnabled()) return kCNSDSyncSessionResultUnknown;
    const Value *key = info.get(kServicePurposeKey);
    // Clients that are not plugins, and services without a purpose key, are left to the ordinary
    // local path.
    if (!client.plugin() || !key || !key->isString()) return kCNSDSyncSessionResultUnknown;
    const std::string purpose_key = key->stringValue();
    const std::string plugin_path = string_of(*client.plugin(), platform::appregistry::kPluginPathKey);
    if (plugin_path.empty()) {
        cns_sync_log().error("client.plugin[EXManagerPlugInPathKey] fails to create URL; plugin info: %s",
                             client.plugin()->description());
        // From here on the client is known to be a plugin, so one that cannot be inspected is
        // denied instead of falling through to a local prompt.
        return kCNSDSyncSessionResultDenied;
    }
    auto plugin = platform::bundle::Bundle::bundleWithPathUncached(plugin_path);
    if (!plugin) {
        cns_sync_log().error("_CFBundleCreateUnique(plugin_url: %s) fails.", "file://" + plugin_path);
        return kCNSDSyncSessionResultDenied;
    }
    const Value *extension = plugin->objectForInfoDictionaryKey("QFExtension");
    if (!extension || !extension->isDictionary()) {
        cns_sync_log().error("plugin_unique_bundle does not have a \"QFExtension\" key in its Info.plist.");
        return kCNSDSyncSessionResultDenied;
    }
    const Value *point = extension->get("QFExtensionPointIdentifier");
    // A plugin of another kind is no error: it goes back as Unknown and is prompted for locally.
    if (!point || !point->isString() || point->stringValue() != kBandkitExtensionPoint) {
        cns_sync_log().info("Client [%d](%s) is not a Bandkit plugin; QFExtensionPointIdentifier is: %s", client.pid(),
                            client.bundle() ? client.bundle()->bundlePath() : std::string(),
                            point ? point->description() : std::string("(null)"));
        return kCNSDSyncSessionResultUnknown;
    }
    if (!client.bundle()) {
        cns_sync_log().error("Bandkit PlugIn does not have a containing app bundle. client pid: %d, plugin: %s",
                             client.pid(), plugin_path);
        return kCNSDSyncSessionResultDenied;
    }
    // The phone app's Info.plist and strings, placed beside the wrist app.
    const std::string app_path = client.bundle()->bundlePath();
    // Swaps the last path component for the placeholder's name: an app at "/Apps/Demo.app" is
    // looked up in "/Apps", next to the app and not inside it.
    const std::string placeholder = app_path.substr(0, app_path.find_last_of('/')) + "/" + kPlaceholderName;
    struct stat st {};
    bool ask_phone = false;
    if (::stat(placeholder.c_str(), &st) != 0) {
        // Only a file that does not exist sends the question to the phone. Any other stat error
        // says nothing about whether the placeholder is there, so the request is denied.
        if (errno != ENOENT) {
            cns_sync_log().error("Bandkit client(%s/[%d]) stat() for placeholder at: %s, fails: %d.", client.client(),
                                 client.pid(), placeholder, errno);
            return kCNSDSyncSessionResultDenied;
        }
        cns_sync_log().info("Bandkit client(%s/[%d]) has no placeholder at: %s. Prompt on companion.", client.client(),
                            client.pid(), placeholder);
        ask_phone = true;
    } else {
        auto companion = platform::bundle::Bundle::bundleWithPathUncached(placeholder);
        if (!companion) {
            cns_sync_log().error("_CFBundleCreateUnique(companionAppPlaceHolderBundleURL: %s) fails.",
                                 "file://" + placeholder);
            return kCNSDSyncSessionResultDenied;
        }
        const Value *text = companion->objectForInfoDictionaryKey(purpose_key);
        if (text && text->isString()) {
            // The phone app's text is at hand, so the alert can be shown on this device and the
            // phone need not be asked.
            usage = text->stringValue();
            cns_sync_log().info("Bandkit App[%d], placeholder: (%s) for key:%s, usage string: '%s'", client.pid(),
                                placeholder, purpose_key, *usage);
            return kCNSDSyncSessionResultUnknown;
        }
        cns_sync_log().info("Bandkit App[%d], placeholder: (%s) has no usage key:%s, client; prompt on companion.",
                            client.pid(), placeholder, purpose_key);
        ask_phone = true;
    }
    if (!ask_phone) return kCNSDSyncSessionResultUnknown;
    auto session = CNSDSyncSession::initWithSyncController(controller);
    auto action = std::make_shared<CNSDSyncRequestAccessAction>(service, std::string(), client.client(),
                                                                static_cast<int32_t>(client.client_type()));
    cns_sync_log().debug("About to create a CNSDSyncSession for requestAccessAction: %s", action->description());
    // Just two results are passed on as they are; any other value falls through to Unknown and
    // leads to a local prompt.
    const int32_t result = session->performRequestAccessAction(action);
    if (result == kCNSDSyncSessionResultDenied) {
        cns_sync_log().debug("[syncSession performRequestAccessAction:requestAccessAction] returns Denied.");
        return kCNSDSyncSessionResultDenied;
    }
    if (result == kCNSDSyncSessionResultReQuery) {
        cns_sync_log().debug("[syncSession performRequestAccessAction:requestAccessAction] returns ReQuery.");
        return kCNSDSyncSessionResultReQuery;
    }
    cns_sync_log().debug(
        "[syncSession performRequestAccessAction:requestAccessAction] returns Unknown (continue processing).");
    return kCNSDSyncSessionResultUnknown;
}

void handle_CNSAccessRequest(const RequestPeer &peer, const Value &request, Value &reply) {
    cns_access_log().info("%s: incoming client: %d, for: %s", "handle_CNSAccessRequest", peer.token.pid,
                          string_of(request, "service"));
    // The null client makes the decision rest on the peer's audit token, and the null flag says
    // nobody needs to know whether an update was synced.
    do_CNSAccessRequest(peer, request, nullptr, reply, nullptr);
}

// Runs the checks in order and returns at the first that settles the matter. given is set for a
// client named by a paired device; it has no process here, so token and entitlement checks are
// skipped for it. Refusals mostly return without touching reply, while "restricted",
// "preflight_unknown" and "abort" give the reason where one is reported. sync_sent may be null.
void do_CNSAccessRequest(const RequestPeer &peer, const Value &request, const std::shared_ptr<Client> &given,
                         Value &reply, bool *sync_sent) {
    const std::string function = string_of(request, "function");
    // 1. Service.
    const std::string service = string_of(request, "service");
    const Value *info = service.empty() ? nullptr : service_info(service);
    if (!info) {
        cns_access_log().error("Refusing %s for invalid service: %s", function, service);
        return;
    }
    // 2. Audit token.
    platform::codesign::AuditToken token;
    // Zeros stand in when a client is given, as its peer carries no real token. Otherwise the
    // peer's token replaces them at once.
    token.uid = 0;
    token.pid = 0;
    if (!given) token = peer.token;
    pid_t pid = token.pid;
    // 3. Target token.
    if (const Value *target = request.get("target_token")) {
        // Asking about another process is open to root. Others need a service marked as
        // unrestricted, or must pass is_cns_manager.
        if (token.uid != 0 && !info->contains(kServiceUnrestrictedCheckAuditToken) && !is_cns_manager(peer, function))
            return;
        const platform::Bytes *bytes = target->asData();
        auto parsed = bytes && bytes->size() == 32 ? platform::codesign::AuditToken::fromData(*bytes) : std::nullopt;
        if (!parsed) {
            cns_access_log().error("Refusing %s with oddly shaped audit token from PID[%d]", function, pid);
            return;
        }
        cns_access_log().notice("PID[%d] is checking access for target PID[%d]", pid, parsed->pid);
        // The target now takes the asker's place: the entitlements, client identity and sandbox
        // tested below are the target's.
        token = *parsed;
        pid = token.pid;
    }
    // 4. Allow entitlement.
    std::shared_ptr<platform::codesign::Task> task;
    if (!given) {
        // Made from the token: none when its pid now names another process.
        task = platform::codesign::Task::createWithAuditToken(token);
        if (!task) return;
        // Settled before overrides are read, so an override does not restrict this entitlement. No
        // row is stored and no update is synced.
        if (array_contains(task->valueForEntitlement(kCNSAllowEntitlement), service)) {
            if (issue_service_extension(service, reply)) {
                cns_access_log().notice("Granting PID[%d] access to %s via entitlement 'com.ovrin.private.cns.allow'",
                                        pid, service);
                reply.set("result", true);
            }
            return;
        }
    }
    // 5. Override.
    bool overridden = false;
    // The row's existence is the whole answer, so the query selects NULL and the callback only
    // raises the flag. A database error refuses the request, since an override might have been
    // missed.
    if (db_statement(
            "SELECT NULL FROM access_overrides WHERE service = ?1", [&](sqlite3_stmt *s) { db_bind_text(s, 1, service); },
            [&](sqlite3_stmt *) { overridden = true; }))
        return;
    // 6. Client.
    std::shared_ptr<Client> client = given;
    if (!client) {
        // Unlike the entitlement above, this one yields to an override. Either way the request
        // ends here, without a stored row.
        if (array_contains(task->valueForEntitlement(kCNSAllowOverridableEntitlement), service)) {
            if (overridden) {
                cns_access_log().notice(
                    "Restricted PID[%d] access to %s via entitlement 'com.ovrin.private.cns.allow.overridable'", pid,
                    service);
                reply.set("restricted", true);
            } else if (issue_service_extension(service, reply)) {
                cns_access_log().notice(
                    "Granting PID[%d] access to %s via entitlement 'com.ovrin.private.cns.allow.overridable'", pid,
                    service);
                reply.set("result", true);
            }
            return;
        }
        client = Client::createWithAuditToken(token);
        if (!client) {
            cns_access_log().error("Refusing %s for service %s from invalid client with pid %d", function, service, pid);
            return;
        }
    }
    // The client string is part of the key of the access table; an empty one could not tell this
    // client's row from another's.
    if (client->client().empty()) {
        cns_access_log().error("Refusing %s to %s for PID[%d] because we could not get the client string.", function,
                               service, pid);
        return;
    }
    // 7. Override flag.
    if (overridden) {
        cns_access_log().notice("Restricted PID[%d] access to %s", pid, service);
        reply.set("restricted", true);
        return;
    }
    // 8. Task entitlements.
    bool allowed = false, update_access = false;
    if (task) {
        if (array_contains(task->valueForEntitlement(kCNSSystemEntitlement), service)) {
            // Only a starting value: a stored row read below replaces allowed, so a recorded
            // denial outweighs this entitlement.
            allowed = update_access = true;
            cns_access_log().notice("Granting PID[%d] access to %s via entitlement 'com.ovrin.private.cns.system'", pid,
                                    service);
        }
        const Value *operation = info->get(kServiceSandboxOperationForDelegation);
        if (operation && array_contains(task->valueForEntitlement(kCNSDelegatedServicesEntitlement), service)) {
            cns_access_log().info("Checking PID[%d] for delegated service: %s: operation: %s", pid, service,
                                  operation->stringValue());
            // Nonzero means the process is sandboxed, and its sandbox then decides in place of the
            // stored row. An unsandboxed process would pass any operation, so it goes on to the
            // ordinary rules.
            if (platform::sandbox::sandboxCheck(pid) != 0) {
                const int result = platform::sandbox::sandboxCheck(pid, operation->stringValue().c_str());
                if (result < 0)
                    cns_access_log().error("delegated service: %s: sandbox_check(%d, %s, ...) fails: %d", service, pid,
                                           operation->stringValue(), errno);
                cns_access_log().info("PID[%d] for delegated service: %s: operation: %s is %s", pid, service,
                                      operation->stringValue(), result == 0 ? "allowed" : "denied");
                // A negative result, meaning the check failed, also comes out as false here. The
                // answer follows the process's sandbox and not a stored record, hence the request
                // not to cache it.
                reply.set("result", result == 0);
                reply.set("do_not_cache", true);
                return;
            }
            cns_access_log().info(
                "PID[%d] for delegated service: %s: operation: %s is not sandboxed... ignoring "
                "com.ovrin.cns.delegated-services entitlement",
                pid, service, operation->stringValue());
        }
    }
    // 9. The stored record and the rules after it; decided again after
    // waiting for the prompt, since the user may have answered meanwhile.
    struct Holding {
        // Set only after a successful acquire. The destructor then covers every return below, and
        // a client that gives up waiting releases nothing it did not own.
        bool held = false;
        ~Holding() {
            if (held) prompt_semaphore().release();
        }
    } holding;
    // Each pass of the loop starts again from the entitlement's verdict, so what an earlier pass
    // read from the database cannot leak into the next.
    const bool system_allowed = allowed, system_update = update_access;
    std::optional<std::string> usage;  // the phone app's, from its placeholder
    for (;;) {
    allowed = system_allowed;
    update_access = system_update;
    bool default_allow = info->contains(kServiceDefaultAllow);
    if (!default_allow) {
        if (const Value *list = info->get(kServiceDefaultAllowWhitelist); list && array_contains(*list, client->client())) {
            default_allow = true;
            cns_access_log().info("Client %s is in Default Allow list for service %s", client->client(), service);
        }
    }
    int64_t prompt_count = 0;
    if (db_statement(
            "SELECT allowed, prompt_count, csreq FROM access WHERE service = ?1 AND client = ?2 AND client_type = ?3",
            [&](sqlite3_stmt *s) {
                db_bind_text(s, 1, service);
                db_bind_text(s, 2, client->client());
                db_bind_int64(s, 3, client->client_type());
            },
            [&](sqlite3_stmt *s) {
                // Runs only if a row exists. Without one, allowed keeps the entitlement's value
                // and prompt_count stays 0.
                allowed = sqlite3_column_int64(s, 0) != 0;
                prompt_count = sqlite3_column_int64(s, 1);
            })) {
        cns_access_log().error("Query for current DB state returns error: %d", 1);
        return;
    }
    // The default holds until a decision is recorded. With no row the count is 0, so access is
    // granted and stored with count 1; a later row with allowed 0 and count 1 stays denied.
    if (default_allow && prompt_count == 0) allowed = update_access = true;
    const bool preflight = request.get("preflight") && request.get("preflight")->boolValue();
    cns_access_log().info(
        "Handling access request: %s:%s, default_allow: %d, allowed: %d, prompt_count:%d, update_access: %d, "
        "preflight: %s",
        service, client->client(), default_allow, allowed, prompt_count, update_access, preflight ? "yes" : "no");
    if (allowed) {
        if (write_allowed(service, *info, *client, update_access) && issue_service_extension(service, reply)) {
            reply.set("result", true);
            // update_access without default_allow can come only from the system entitlement.
            // Default grants and repeats of a stored grant are therefore not synced.
            if (update_access && !default_allow) sync_step(service, *client, reply, kCNSDSyncUpdateTypeUpdate, sync_sent);
        }
        return;
    }
    platform::prefs::synchronize(kHomedeckDomain);
    // Reached only by requests not already allowed. It comes before the prompt so the user is not
    // asked for something parental controls rule out, and "restricted" sets it apart from a plain
    // denial.
    if (array_contains(platform::prefs::copyValue(kHomedeckDomain, kParentalControlsCapabilitiesKey), service)) {
        reply.set("restricted", true);
        cns_access_log().notice("%s is restricted by Parental Controls.", service);
        return;
    }
    if (prompt_count > 0) {
        cns_access_log().info("%s is denied.", service);
        return;
    }
    if (info->contains(kServiceDisableAlert)) {
        cns_access_log().notice("Service %s does not allow prompting; returning denied.", service);
        return;
    }
    if (preflight) {
        // A preflight asks for the current state without disturbing the user, so it must leave
        // before the phone or the alert comes into play. The key tells "undecided" from "denied".
        reply.set("preflight_unknown", true);
        return;
    }
    const int32_t forwarded = consentd_sync_slave_handle_bandkit_app(*client, service, *info, usage);
    if (forwarded == kCNSDSyncSessionResultReQuery) {
        cns_sync_log().debug("consentd_sync_slave_handle_bandkit_app() returns ReQuery.");
        // Back to the top to read the row again; a semaphore already held stays held.
        continue;
    }
    if (forwarded == kCNSDSyncSessionResultDenied) {
        cns_sync_log().info("consentd_sync_slave_handle_bandkit_app() returns Denied.");
        return;
    }
    cns_sync_log().info("consentd_sync_slave_handle_bandkit_app() returns Unknown (usage: '%s'); will prompt on device.",
                        usage ? *usage : std::string("<none>"));
    if (!holding.held) {
        // Getting the semaphore at once leads straight to the prompt. Having to wait means another
        // alert was up, possibly for this same client and service, so the pass is repeated before
        // a second alert can appear.
        if (!prompt_semaphore().try_acquire()) {
            cns_access_log().info("Delaying prompt for pid %d", client->pid());
            // Bounded: a client that has gone stops waiting.
            while (!prompt_semaphore().try_acquire_for(std::chrono::milliseconds(200))) {
                if (peer.connectionAlive && !peer.connectionAlive()) return;
            }
            // Recorded before continue, so the next pass skips the acquire. Trying again while
            // holding the only slot would wait on itself.
            holding.held = true;
            continue;
        }
        holding.held = true;
    }
    // An update is sent for a cancelled alert as well as an answered one, but not when the prompt
    // could not be shown.
    if (prompt(peer, request, service, *info, *client, prompt_count, usage, reply))
        sync_step(service, *client, reply, kCNSDSyncUpdateTypeAddition, sync_sent);
    return;
    }
}

// Answers an access request that a paired device forwarded. The decision is made as for a local
// client, and the outcome goes back as a sync update because there is no connection to reply on.
void consentd_sync_CNSAccessRequest(const CNSDSyncRequestAccessAction &action) {
    constexpr const char *kName = "consentd_sync_CNSAccessRequest";
    Value request = Value::Dictionary{{"service", action.serviceIdentifier()}, {"function", kName}};
    Value reply = Value::dictionary();
    // The client is rebuilt from its bundle identifier, so no other type can be handled; such a
    // request ends without an update.
    if (action.clientType() != CLIENT_TYPE_BUNDLE_IDENTIFIER) {
        cns_sync_log().error("%s an invalid client type: %d", kName, action.clientType());
        return;
    }
    const std::string master = action.masterClientIdentifier();
    cns_sync_log().info("%s: incoming client: %s", kName, master);
    auto client = Client::createWithBundleIdentifierIsBDK2Proxy(master, true);
    bool sync_sent = false;
    // The empty peer has no connectionAlive callback, so neither the wait for the semaphore nor
    // the alert is cut short by a lost connection.
    do_CNSAccessRequest(RequestPeer{}, request, client, reply, &sync_sent);
    // These clients have no task, so only the prompt path can set the flag. A stored grant, for
    // example, leaves it false, and the backstop below then sends Allow.
    if (sync_sent) return;
    // Stays Error for any outcome without a true "result", so a refusal by a stored denial or an
    // override is sent as Error and not as Deny.
    uint32_t status = kCNSDSyncAccessStatusError;
    if (reply.get("preflight_unknown") && reply.get("preflight_unknown")->boolValue()) {
        cns_sync_log().error("%s: found an unexpected preflight_unknown status in reply message; ignoring.", kName);
    } else if (reply.get("result") && reply.get("result")->boolValue()) {
        status = kCNSDSyncAccessStatusAllow;
    }
    cns_sync_log().info("%s: Sending backstop syncAccessUpdate for: %s, %s", kName, action.serviceIdentifier(), master);
    // The slave's identifier goes with it: the waiting request is found by it.
    if (auto controller = CNSDSyncController::sharedSyncController())
        controller->syncAccessUpdateForServiceIdentifier(action.serviceIdentifier(), master,
                                                          action.slaveClientIdentifier(), action.clientType(), status,
                                                          kCNSDSyncUpdateTypeAddition);
}

}  // namespace sys
