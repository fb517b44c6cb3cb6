#pragma once
// platform::Error: what a failed method leaves in its Error* out-parameter —
// a domain, a code and a user-info dictionary. User-info keys: "description"
// (a readable description) and "underlying" (the error underneath, as the
// dictionary toValue() gives). toValue()/fromValue() carry an error across IPC.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform {

// The domain of errors whose code is a system error number (errno).
inline constexpr const char *kPOSIXErrorDomain = "com.ovrin.error.posix";

class Error {
  public:
    static constexpr const char *kDescriptionKey = "description";
    static constexpr const char *kUnderlyingKey = "underlying";

    Error() = default;
    Error(std::string domain, int64_t code, Value::Dictionary userInfo = {});

    // An error whose user info holds only a description.
    static Error make(std::string domain, int64_t code, std::string description);
    // Same, with the error underneath it.
    static Error make(std::string domain, int64_t code, std::string description,
                      const Error &underlying);

    const std::string &domain() const { return domain_; }
    int64_t code() const { return code_; }
    const Value::Dictionary &userInfo() const { return userInfo_; }
    Value::Dictionary &userInfo() { return userInfo_; }

    // The "description" entry, or a generic text naming domain and code.
    std::string localizedDescription() const;
    // The "underlying" entry, when it holds a well-formed error.
    std::optional<Error> underlying() const;

    std::string description() const;

    // {"domain": String, "code": Int, "userInfo": Dictionary}
    Value toValue() const;
    // Empty unless v has a string "domain" and an integer "code"; a missing or
    // non-dictionary "userInfo" is taken as empty.
    static std::optional<Error> fromValue(const Value &v);

    bool operator==(const Error &) const = default;

  private:
    std::string domain_;
    int64_t code_ = 0;
    Value::Dictionary userInfo_;
};

inline void setError(Error *out, Error e) {
    if (out) *out = std::move(e);
}

}  // namespace platform
