#pragma once
// The authentication kit, its first part: account tokens per account name
// (an alternate identifier and a token, issued and revoked by its control),
// the device's server-facing description, and account-session contexts that
// sign the requests made under them.
//
// Tokens live in the kit's owner-only folder, one secret file for all
// accounts, written whole.

#include <optional>
#include <string>

#include "platform/urlload/request.h"
#include "platform/value/error.h"

namespace platform::authkit {

inline constexpr const char *kAuthKitFolder = "/var/db/authkit";

// Statuses of a token request.
inline constexpr int kAKStatusSuccess = 0;
inline constexpr int kAKStatusNoAccountName = -7001;
inline constexpr int kAKStatusNoToken = -7003;   // none issued, or revoked
inline constexpr int kAKStatusUnavailable = -7005;  // the kit's store cannot be read

struct AccountToken {
    std::string alternateDSID;
    std::string token;
};

// Asks for the account's token and waits for the answer.
int copyAccountToken(const std::string &accountName, AccountToken *out);

// The control: tokens issued to and revoked from an account.
bool issueAccountToken(const std::string &accountName, const AccountToken &token, Error *error = nullptr);
bool revokeAccountToken(const std::string &accountName, Error *error = nullptr);

// The device as servers are told of it, with "$(CFBundleIdentifier)" for the
// caller to put its bundle identifier in.
std::string serverFacingClientInfo();

// Requests made under the context carry its identifier, the time and a
// signature over both and the request (method, address, body) under the
// device's request-signing key.
class AccountSessionContext {
  public:
    explicit AccountSessionContext(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string &identifier() const { return identifier_; }
    void signRequest(urlload::URLRequest &request) const;

  private:
    std::string identifier_;
};

// What a request's signature must be, for servers that check it.
std::optional<std::string> requestSignature(const std::string &identifier, const std::string &time,
                                            const urlload::URLRequest &request);

}  // namespace platform::authkit
