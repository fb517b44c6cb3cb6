#include "network/vpnkex/prompts.h"

#include <mutex>

#include "network/vpnkex/utilities.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

namespace network {

namespace alert = platform::alert;
using platform::Value;

namespace {

const platform::log::Handle kLog("com.ovrin.vpnkex", "prompts");

constexpr const char *kBundleIdentifier = "com.ovrin.VpnKexPlugin";
constexpr const char *kRetypeKey = "";
constexpr int kRetypeLimit = 3;

struct MessageKey {
    const char *textType, *key;
};
constexpr MessageKey kMessages[] = {
    {"RequestAuthenticationInformation", "PROMPT_REQUEST_AUTH"},
    {"RetryAuthenticationInformation", "PROMPT_RETRY_AUTH"},
    {"RequestPINandCode", "PROMPT_REQUEST_PIN_AND_CODE"},
    {"RetryPINandCode", "PROMPT_RETRY_PIN_AND_CODE"},
    {"ChangePassword", "PROMPT_CHANGE_PASSWORD"},
    {"RetryChangePassword", "PROMPT_RETRY_CHANGE_PASSWORD"},
    {"ChangePasscode", "PROMPT_CHANGE_PASSCODE"},
    {"RetryChangePasscode", "PROMPT_RETRY_CHANGE_PASSCODE"},
    {"RequestNewPIN", "PROMPT_REQUEST_PIN"},
    {"InformPasswordAssigned", "PROMPT_INFORM_PASSWORD_ASSIGNED"},
    {"InformPasswordChanged", "PROMPT_INFORM_PASSWORD_CHANGED"},
    {"InformPasscodeChanged", "PROMPT_INFORM_PASSCODE_CHANGED"},
    {"InformPINChanged", "PROMPT_INFORM_PIN_CHANGED"},
};

struct SecretTitles {
    const char *type, *old, *current, *fresh, *retype;
};
constexpr SecretTitles kSecretTitles[] = {
    {"Password", "OLD_PASSWORD", "PASSWORD", "NEW_PASSWORD", "RETYPE_PASSWORD"},
    {"Passcode", "OLD_PASSCODE", "PASSCODE", "NEW_PASSCODE", "RETYPE_PASSCODE"},
    {"Token", "OLD_TOKEN", "TOKEN", "NEW_TOKEN", "RETYPE_TOKEN"},
    {"PIN", "OLD_PIN", "PIN", "NEW_PIN", "RETYPE_PIN"},
};

// The one prompt posted, and the mistyped-secret count; answers come on the
// prompt queue.
struct PromptState {
    std::mutex mutex;
    std::shared_ptr<alert::UserAlert> posted;
    int retypes = 0;
    std::function<void()> answerHook;
};
PromptState &state() {
    static auto *s = new PromptState;
    return *s;
}
std::shared_ptr<platform::dispatch::Queue> promptQueue() {
    static auto *queue =
        new std::shared_ptr<platform::dispatch::Queue>(platform::dispatch::Queue::createSerial("IKEv2 Plugin prompts"));
    return *queue;
}

void answered(platform::netext::VPNTunnelRef tunnel, const Value &request, const AuthenticationPrompt &prompt,
              const std::shared_ptr<alert::UserAlert> &posted, alert::Response response);

}  // namespace

void set_prompt_answer_hook(std::function<void()> hook) {
    PromptState &s = state();
    std::lock_guard lock(s.mutex);
    s.answerHook = std::move(hook);
}

std::string JXResourcesCopyLocalizedString(const std::string &key) {
    auto bundle = platform::bundle::Bundle::bundleWithIdentifier(kBundleIdentifier);
    return bundle ? bundle->localizedStringForKeyValueTable(key, key, "") : key;
}

std::optional<AuthenticationPrompt> build_authentication_prompt(const Value &request, bool retry) {
    if (!request.isDictionary()) return std::nullopt;
    AuthenticationPrompt prompt;
    alert::AlertContent &content = prompt.content;
    content.header = JXResourcesCopyLocalizedString("VPN_HEADER");
    content.defaultButton = "OK";
    content.alternateButton = "Cancel";
    auto has = [&](const char *key) { return request.contains(key); };
    if (retry) {
        content.message = JXResourcesCopyLocalizedString("PROMPT_NEW_AUTH_RETRY");
    } else if (const Value *type = request.get("TextType"); type && type->asString()) {
        const MessageKey *found = nullptr;
        for (const auto &m : kMessages)
            if (*type->asString() == m.textType) found = &m;
        if (!found) return std::nullopt;
        content.message = JXResourcesCopyLocalizedString(found->key);
    }
    const SecretTitles *secret = &kSecretTitles[0];
    if (has("Password") || has("NewPassword")) {
        if (const Value *type = request.get("PasswordPromptType")) {
            if (!type->asString()) return std::nullopt;
            secret = nullptr;
            for (const auto &t : kSecretTitles)
                if (*type->asString() == t.type) secret = &t;
        }
    }
    auto valueOf = [&](const char *key) {
        const Value *v = request.get(key);
        return v && v->asString() ? *v->asString() : std::string();
    };
    auto field = [&](const char *titleKey, const char *requestKey) {
        content.textFieldTitles.push_back(JXResourcesCopyLocalizedString(titleKey));
        content.textFieldValues.push_back(requestKey[0] ? valueOf(requestKey) : std::string());
        prompt.fieldKeys.push_back(requestKey);
    };
    std::vector<size_t> secureFields;
    if (has("AccountName")) field("ACCOUNT", "AccountName");
    if (secret && has("Password")) {
        secureFields.push_back(content.textFieldTitles.size());
        field(has("NewPassword") ? secret->old : secret->current, "Password");
    }
    if (secret && has("NewPassword")) {
        secureFields.push_back(content.textFieldTitles.size());
        field(secret->fresh, "NewPassword");
        secureFields.push_back(content.textFieldTitles.size());
        field(secret->retype, kRetypeKey);
        prompt.asksNewSecret = true;
    }
    if (has("Group")) field("GROUP", "Group");
    if (has("Realm")) field("ACCOUNT", "Realm");
    if (has("Role")) field("ROLE", "Role");
    if (!content.textFieldTitles.empty()) {
        Value::Array capitalization, correction;
        for (size_t i = 0; i < content.textFieldTitles.size(); ++i) {
            capitalization.push_back(0);
            correction.push_back(1);
        }
        content.options["HDUserNotificationTextAutocapitalizationType"] = Value(std::move(capitalization));
        content.options["HDUserNotificationTextAutocorrectionType"] = Value(std::move(correction));
    }
    const Value *visible = request.get("PasswordVisible");
    if (!(visible && visible->boolValue()))
        for (size_t i : secureFields) content.flags |= alert::alertSecureTextFieldFlag(i);
    return prompt;
}

bool post_authentication_prompt(platform::netext::VPNTunnelRef tunnel, const Value &request, bool retry) {
    auto prompt = build_authentication_prompt(request, retry);
    if (!prompt) return false;
    PromptState &s = state();
    std::lock_guard lock(s.mutex);
    if (s.posted) s.posted->cancel();
    s.posted.reset();
    platform::Error error;
    auto posted = alert::UserAlert::post(prompt->content, &error);
    if (!posted) {
        kLog.error("Cannot ask for credentials: %@", error);
        return false;
    }
    s.posted = posted;
    std::weak_ptr<alert::UserAlert> weak = posted;
    posted->setResponseHandler(promptQueue(), [tunnel, request, prompt = *prompt, weak](alert::Response response) {
        if (auto alertShown = weak.lock()) answered(tunnel, request, prompt, alertShown, response);
    });
    return true;
}

namespace {

void answered(platform::netext::VPNTunnelRef tunnel, const Value &request, const AuthenticationPrompt &prompt,
              const std::shared_ptr<alert::UserAlert> &posted, alert::Response response) {
    PromptState &s = state();
    std::function<void()> hook;
    {
        std::lock_guard lock(s.mutex);
        // Replaced or cancelled meanwhile: that prompt speaks for the tunnel now.
        if (s.posted != posted) return;
        s.posted.reset();
        hook = s.answerHook;
    }
    if (hook) hook();
    if (!tunnel || !tunnel->authenticateComplete) return;
    std::vector<std::string> values = posted->textValues();
    if (response != alert::kResponseDefault) {
        tunnel->authenticateComplete(1, Value::dictionary());
        for (auto &v : values) JXWipeString(v);
        return;
    }
    Value answer = request;
    std::string fresh, retyped;
    for (size_t i = 0; i < prompt.fieldKeys.size() && i < values.size(); ++i) {
        if (prompt.fieldKeys[i].empty()) retyped = values[i];
        else answer.set(prompt.fieldKeys[i], values[i]);
        if (prompt.fieldKeys[i] == "NewPassword") fresh = values[i];
    }
    const bool mismatch = prompt.asksNewSecret && (values.size() < prompt.fieldKeys.size() || fresh != retyped);
    for (auto &v : values) JXWipeString(v);
    JXWipeString(fresh);
    JXWipeString(retyped);
    if (mismatch) {
        int retypes;
        {
            std::lock_guard lock(s.mutex);
            retypes = ++s.retypes;
        }
        if (retypes <= kRetypeLimit && post_authentication_prompt(tunnel, request, true)) return;
        tunnel->authenticateComplete(1, Value::dictionary());
        return;
    }
    tunnel->authenticateComplete(0, answer);
}

}  // namespace

}  // namespace network

extern "C" {

__attribute__((visibility("default"))) bool JXVPNTunnelAuthenticate(platform::netext::VPNTunnelRef tunnel,
                                                                    const platform::Value *request) {
    {
        std::lock_guard lock(network::state().mutex);
        network::state().retypes = 0;
    }
    return request && network::post_authentication_prompt(tunnel, *request, false);
}

__attribute__((visibility("default"))) bool JXVPNTunnelDisplayBanner(platform::netext::VPNTunnelRef tunnel,
                                                                     const platform::Value *banner) {
    namespace alert = platform::alert;
    if (!banner || !banner->isDictionary()) return false;
    const platform::Value *agreement = banner->get("AgreementRequired");
    const platform::Value *message = banner->get("Message");
    if ((agreement && !agreement->isBool()) || (message && !message->isString())) return false;
    alert::AlertContent content;
    content.header = network::JXResourcesCopyLocalizedString("VPN_HEADER");
    content.message = message ? *message->asString() : std::string();
    content.defaultButton = "OK";
    if (agreement && agreement->boolValue())
        content.alternateButton = network::JXResourcesCopyLocalizedString("DISCONNECT_BUTTON");
    content.flags = alert::kAlertFlagNoDefaultButton;
    auto &s = network::state();
    std::lock_guard lock(s.mutex);
    if (s.posted) s.posted->cancel();
    s.posted.reset();
    auto posted = alert::UserAlert::post(content);
    if (!posted) return false;
    s.posted = posted;
    std::weak_ptr<alert::UserAlert> weak = posted;
    posted->setResponseHandler(network::promptQueue(), [tunnel, weak](alert::Response response) {
        auto shown = weak.lock();
        auto &state = network::state();
        std::function<void()> hook;
        {
            std::lock_guard guard(state.mutex);
            if (!shown || state.posted != shown) return;
            state.posted.reset();
            hook = state.answerHook;
        }
        if (hook) hook();
        if (tunnel && tunnel->bannerComplete) tunnel->bannerComplete(response == alert::kResponseDefault ? 0 : 1);
    });
    return true;
}

__attribute__((visibility("default"))) void JXVPNTunnelCancelNotifications() {
    auto drop = [] {
        auto &s = network::state();
        std::lock_guard lock(s.mutex);
        if (s.posted) s.posted->cancel();
        s.posted.reset();
    };
    // The host frees the tunnel's record once this returns, so it is done on
    // the prompt queue: an answer already taken there has reached the record
    // first, and a prompt it posted again is dropped with the rest. From an
    // answer's own delivery it is done at once.
    auto queue = network::promptQueue();
    if (queue->isCurrent()) drop();
    else queue->sync(drop);
}

}  // extern "C"
