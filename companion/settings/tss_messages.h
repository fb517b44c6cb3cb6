#pragma once
// The settings service's wire messages with the phone's counterpart daemon.
// Each class has one relay type number (TSSMessageTypeForMessage); a request
// and its response have neighbouring numbers, a command without a response
// has one.
//
// The usage messages are in tss_usage_messages.h, the about, rename and
// erase messages in tss_about_messages.h, the accounts, profile,
// legal-documents and locales messages in tss_accounts_messages.h,
// tss_profiles_messages.h, tss_legal_messages.h and tss_locales_messages.h. The other classes here
// carry no fields of their own yet: they read by skipping every field and
// write nothing. A feature that needs a message's fields gives its class
// them.

#include <cstdint>
#include <optional>
#include <string>

#include "companion/settings/tss_about_messages.h"
#include "companion/settings/tss_accounts_messages.h"
#include "companion/settings/tss_legal_messages.h"
#include "companion/settings/tss_locales_messages.h"
#include "companion/settings/tss_profiles_messages.h"
#include "companion/settings/tss_usage_messages.h"
#include "platform/protobuf/message.h"

namespace companion {

#define TSS_FIELDLESS_MESSAGE(Name)                                       \
    class Name : public TSSMessage {                                      \
      public:                                                             \
        std::string className() const override { return #Name; }          \
    };

TSS_FIELDLESS_MESSAGE(TSSAboutInfoReqMsg)
TSS_FIELDLESS_MESSAGE(TSSRebootDeviceMsg)

#undef TSS_FIELDLESS_MESSAGE

// Type 0 both ways: switch airplane mode on (or off).
class TSSAirplaneModeMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TSSAirplaneModeMsg"; }
    bool isEqual(const TSSAirplaneModeMsg &other) const { return enabled_ == other.enabled_; }
    uint64_t hash() const { return platform::protobuf::hashScalar(enabled_ ? 1 : 0); }
    void mergeFrom(const TSSAirplaneModeMsg &other) { enabled_ = other.enabled_; }

    bool enabled() const { return enabled_; }
    void setEnabled(bool v) { enabled_ = v; }

  private:
    bool enabled_ = false;
};

// The relay type of the message's class; nothing for a class outside the
// table.
std::optional<uint16_t> TSSMessageTypeForMessage(const platform::protobuf::Message &message);

}  // namespace companion
