#include "platform/accounts/generic_password.h"

#include "platform/base/utf8.h"

namespace platform::accounts {

namespace kc = keychain;

namespace {

Value::Dictionary query(const std::string &service, const std::string &username,
                        const std::optional<std::string> &accessGroup) {
    Value::Dictionary q{{kc::kClass, Value(kc::kClassGenericPassword)},
                        {kc::kService, Value(service)},
                        {kc::kAccount, Value(username)}};
    if (accessGroup) q[kc::kAccessGroup] = Value(*accessGroup);
    return q;
}

}  // namespace

bool isValidUTF8(const Bytes &bytes) {
    return platform::isValidUTF8(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

std::optional<std::string> copyGenericPassword(const std::string &service, const std::string &username,
                                               const std::optional<std::string> &accessGroup, kc::Status *status) {
    auto q = query(service, username, accessGroup);
    q[kc::kReturnData] = Value(true);
    Value data;
    const kc::Status s = kc::copyMatching(q, &data);
    if (status) *status = s;
    const Bytes *bytes = s == kc::kStatusSuccess ? data.asData() : nullptr;
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

kc::Status setGenericPassword(const std::string &password, const std::string &service, const std::string &username,
                              const std::optional<std::string> &accessGroup) {
    const auto q = query(service, username, accessGroup);
    const Value data(Bytes(password.begin(), password.end()));
    kc::Status s = kc::update(q, {{kc::kValueData, data}});
    if (s != kc::kStatusItemNotFound) return s;
    auto attributes = q;
    attributes[kc::kValueData] = data;
    attributes[kc::kAccessible] = Value(kc::kAccessibleAfterFirstUnlock);
    s = kc::add(attributes);
    if (s == kc::kStatusDuplicateItem) s = kc::update(q, {{kc::kValueData, data}});
    return s;
}

kc::Status removeGenericPassword(const std::string &service, const std::string &username,
                                 const std::optional<std::string> &accessGroup) {
    return kc::remove(query(service, username, accessGroup));
}

}  // namespace platform::accounts
