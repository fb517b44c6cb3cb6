#include "platform/accounts/generic_password.h"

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
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const uint8_t c = bytes[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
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
