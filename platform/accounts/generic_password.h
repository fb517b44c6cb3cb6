#pragma once
// The account framework's generic passwords: a text kept in corvel-keychaind
// by service, user name and, where given, access group (none: any group of
// the caller's). The text is the item's data as UTF-8.

#include <optional>
#include <string>

#include "platform/keychain/keychain.h"

namespace platform::accounts {

// The text, or nothing when there is no such item, it does not open or its
// data is not UTF-8; status (when asked) is the keychain's.
std::optional<std::string> copyGenericPassword(const std::string &service, const std::string &username,
                                               const std::optional<std::string> &accessGroup,
                                               keychain::Status *status = nullptr);
keychain::Status setGenericPassword(const std::string &password, const std::string &service,
                                    const std::string &username, const std::optional<std::string> &accessGroup);
keychain::Status removeGenericPassword(const std::string &service, const std::string &username,
                                       const std::optional<std::string> &accessGroup);

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUTF8(const Bytes &bytes);

}  // namespace platform::accounts
