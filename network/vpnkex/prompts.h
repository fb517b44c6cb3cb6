#pragma once
// Credential prompts: a request dictionary of the plug-in or the host
// ("AccountName", "Password", "NewPassword", "Group", "Realm", "Role",
// "TextType", "PasswordPromptType", "PasswordVisible") becomes an alert with
// text fields through the alert service; the answer goes back through the
// tunnel record. A mistyped new secret is asked again three times.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/netext/vpn_tunnel.h"
#include "platform/value/value.h"

namespace network {

struct AuthenticationPrompt {
    platform::alert::AlertContent content;
    // The request key each field answers, in field order; the retype field is "".
    std::vector<std::string> fieldKeys;
    bool asksNewSecret = false;
};

// The prompt for a request; none when the request cannot be shown.
std::optional<AuthenticationPrompt> build_authentication_prompt(const platform::Value &request, bool retry);
// Posts it (replacing a posted one); false when nothing was posted.
bool post_authentication_prompt(platform::netext::VPNTunnelRef tunnel, const platform::Value &request, bool retry);
// A text of the plug-in's strings table, the key itself when it has none.
std::string JXResourcesCopyLocalizedString(const std::string &key);
// Run, when set, on the prompt queue as an answer or a banner's answer is
// taken, before the tunnel record is reached: tests hold an answer there.
void set_prompt_answer_hook(std::function<void()> hook);

}  // namespace network

extern "C" {
// The host service the plug-in carries: asks the user, answers through the
// tunnel record's authenticateComplete.
bool JXVPNTunnelAuthenticate(platform::netext::VPNTunnelRef tunnel, const platform::Value *request);
// Shows a server banner ({"Message", "AgreementRequired"}); false when the
// dictionary is not usable or nothing was posted.
bool JXVPNTunnelDisplayBanner(platform::netext::VPNTunnelRef tunnel, const platform::Value *banner);
// Cancels and drops the posted prompt or banner. Once it returns no answer
// is on its way to a tunnel record: one being delivered is waited for.
void JXVPNTunnelCancelNotifications();
}
