/*
 * Registers the error class with the runtime and carries an error through a keyed archive under
 * the keys domain, code and userInfo, which writer and reader must keep in step.
 */
#include "platform/archive/error_object.h"

#include "platform/archive/value_objects.h"

namespace platform::archive {

PLATFORM_RUNTIME_REGISTER(QFError) {
    c.method<&QFError::domain>("domain");
    c.method<&QFError::code>("code");
    c.method<&QFError::localizedDescription>("localizedDescription");
    c.conformsTo(kSecureCodingProtocol);
}

void QFError::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(error_.domain(), "domain");
    coder.encodeInt64ForKey(error_.code(), "code");
    // Left out when empty; the reader takes a missing key as empty user info.
    if (error_.userInfo().empty()) return;
    runtime::Id userInfo = objectFromValue(Value(error_.userInfo()));
    if (!userInfo) {
        // Fails the whole archive, so user info is not lost unnoticed.
        coder.failWithError(Error::make(kErrorDomain, kErrorNotCodable, "the error's user info holds a null or a file descriptor"));
        return;
    }
    coder.encodeObjectForKey(userInfo, "userInfo");
}

bool QFError::initWithCoder(QFKeyedUnarchiver &coder) {
    std::optional<std::string> domain = coder.decodeStringForKey("domain");
    if (!domain) return false;
    // A missing code reads as 0. One of the wrong type sets the coder's error, which fails the
    // object even though this method then returns true.
    int64_t code = coder.decodeInt64ForKey("code");
    Value::Dictionary userInfo;
    if (coder.containsValueForKey("userInfo")) {
        std::optional<Value> info = valueFromObject(coder.decodeObjectOfClassesForKey(propertyListClasses(), "userInfo"));
        if (!info || !info->isDictionary()) return false;
        userInfo = std::move(*info->asDictionary());
    }
    error_ = Error(std::move(*domain), code, std::move(userInfo));
    return true;
}

bool QFError::isEqual(const QFObject &other) const {
    auto *e = dynamic_cast<const QFError *>(&other);
    return e && e->error_ == error_;
}

}  // namespace platform::archive
