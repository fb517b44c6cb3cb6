#pragma once
// An error value as a runtime object, so that it travels in keyed archives
// (a reply that carries the error a plug-in returned, say).

#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::archive {

class QFError : public runtime::QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(QFError, platform::runtime::QFObject)

    QFError() = default;
    explicit QFError(Error error) : error_(std::move(error)) {}

    const Error &error() const { return error_; }
    std::string domain() const { return error_.domain(); }
    int64_t code() const { return error_.code(); }
    std::string localizedDescription() const { return error_.localizedDescription(); }

    // Domain, code and user info; the user info must be property-list values.
    void encodeWithCoder(QFKeyedArchiver &coder) const override;
    bool initWithCoder(QFKeyedUnarchiver &coder) override;

    std::string description() const override { return error_.description(); }
    bool isEqual(const QFObject &other) const override;

  private:
    Error error_;
};

}  // namespace platform::archive
