#pragma once
// The ID services' paired-device manager: this device's identity for the
// paired device (identifier, name, hardware version, private device data
// and its three encryption keys) and the paired device's, as it last sent
// it. The keys are kept in the keychain, the rest in a property list under
// the data root. A device-info dictionary has the kIDSDeviceProperty… keys.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::idservices {

inline constexpr const char *kLocalDeviceFile = "/var/mobile/Library/IdentityServices/local-device.plist";
inline constexpr const char *kPairedDeviceFile = "/var/mobile/Library/IdentityServices/paired-device.plist";
inline constexpr const char *kIDSDeviceKeyItemService = "com.ovrin.idservices.device-key";

inline constexpr const char *kIDSDevicePropertyIdentifier = "identifier";               // string
inline constexpr const char *kIDSDevicePropertyEncryptionKey = "encryptionKey";         // data
inline constexpr const char *kIDSDevicePropertyEncryptionClassAKey = "encryptionClassAKey";  // data
inline constexpr const char *kIDSDevicePropertyEncryptionClassCKey = "encryptionClassCKey";  // data
inline constexpr const char *kIDSDevicePropertyPrivateDeviceData = "privateDeviceData";  // data
inline constexpr const char *kIDSDevicePropertyName = "name";                           // string
inline constexpr const char *kIDSDevicePropertyHardwareVersion = "hardwareVersion";     // string

// A key or private data longer than this is refused.
inline constexpr size_t kIDSDeviceDataMaxSize = 4096;

class IDSPairedDeviceManager {
  public:
    static std::shared_ptr<IDSPairedDeviceManager> sharedInstance();
    virtual ~IDSPairedDeviceManager() = default;

    // This device's info, or none while it has no identity (or its keys
    // cannot be read); the answer comes on the queue.
    virtual void localDeviceInfoOnQueue(std::shared_ptr<dispatch::Queue> queue,
                                        std::function<void(const std::optional<Value> &info)> answer);
    // Keeps the paired device's info; false (with error) for an info whose
    // identifier is missing or whose values are not of their types and
    // sizes, or when it cannot be stored.
    virtual bool setPairedDeviceInfo(const Value &info, Error *error = nullptr);
    // The paired device's info as kept, keys included; none when none.
    virtual std::optional<Value> pairedDeviceInfo();
};

// The control's side: gives this device an identity with new random keys
// (replacing any); false (with error) when the keychain refuses.
bool setLocalDevice(const std::string &name, const std::string &hardwareVersion, const Bytes &privateDeviceData,
                    Error *error = nullptr);

}  // namespace platform::idservices
