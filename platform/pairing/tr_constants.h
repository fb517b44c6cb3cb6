#pragma once
// Names of the paired-device registry, shared by its client library and the
// daemon that keeps it (corvel-relayd): notifications, device properties,
// status values, unpair options and errors.

#include <cstdint>

namespace platform::pairing {

// Notifications, posted on the default notification centre of every process
// that uses TRPairedDeviceRegistry; the device's identifier is under
// TRPairedDeviceRegistryDeviceKey of the user info. The first four are also
// posted as named notifications (platform/notify), for launch events.
inline constexpr const char *TRPairedDeviceRegistryDeviceDidPairNotification = "com.ovrin.tikoregistry.device-did-pair";
inline constexpr const char *TRPairedDeviceRegistryDeviceDidUnpairNotification = "com.ovrin.tikoregistry.device-did-unpair";
inline constexpr const char *TRPairedDeviceRegistryDeviceDidBecomeActiveNotification =
    "com.ovrin.tikoregistry.device-did-become-active";
inline constexpr const char *TRPairedDeviceRegistryPairedDeviceDidChangeVersionNotification =
    "com.ovrin.tikoregistry.paired-device-did-change-version";
inline constexpr const char *TRPairedDeviceRegistryDeviceDidBecomeInactiveNotification =
    "com.ovrin.tikoregistry.device-did-become-inactive";
inline constexpr const char *TRPairedDeviceRegistryStatusDidChangeNotification = "com.ovrin.tikoregistry.status-did-change";
// A lightweight system-wide notification: the phone started setting this
// device up (the phone's setup push).
inline constexpr const char *TRPairedDeviceRegistrySetupPushNotification = "com.ovrin.pairedsync.setup-push";
inline constexpr const char *TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification =
    "com.ovrin.tikoregistry.device-did-enter-compatibility-state";
inline constexpr const char *TRPairedDeviceRegistryDeviceDidReceivePairingRequestNotification =
    "com.ovrin.tikoregistry.device-did-receive-pairing-request";
// User info: the PIN under TRPairedDeviceRegistryPasscodeKey. Only
// processes holding the pairing entitlement receive it.
inline constexpr const char *TRPairedDeviceRegistryDeviceNeedsPasscodeNotification =
    "com.ovrin.tikoregistry.device-needs-passcode";
// User info: the error (as Error::toValue) under TRPairedDeviceRegistryErrorKey.
inline constexpr const char *TRPairedDeviceRegistryDeviceDidFailToPairNotification =
    "com.ovrin.tikoregistry.device-did-fail-to-pair";
// User info: the key (Data) under TRPairedDeviceRegistryOOBKeyKey, none once
// pairing ended. Only processes holding the pairing entitlement receive it.
inline constexpr const char *TRPairedDeviceRegistryOOBKeyDidChangeNotification = "com.ovrin.tikoregistry.oob-key-did-change";
// Named notification: a phone has begun to pair.
inline constexpr const char *TRPairedDeviceRegistryIsBeginningToPairNotification = "com.ovrin.tikoregistry.isbeginningtopair";

inline constexpr const char *TRPairedDeviceRegistryDeviceKey = "device";
inline constexpr const char *TRPairedDeviceRegistryPasscodeKey = "passcode";
inline constexpr const char *TRPairedDeviceRegistryErrorKey = "error";
inline constexpr const char *TRPairedDeviceRegistryOOBKeyKey = "oobKey";
inline constexpr const char *TRPairedDeviceRegistryCompatibilityStateKey = "compatibilityState";

// Device properties (TRDevice::valueForProperty).
inline constexpr const char *TRDevicePropertyIdentifier = "identifier";        // String
inline constexpr const char *TRDevicePropertyBluetoothID = "bluetoothID";      // String (UUID)
inline constexpr const char *TRDevicePropertyPairingID = "pairingID";          // String (UUID)
inline constexpr const char *TRDevicePropertyPairingDataStore = "pairingDataStore";  // String: a folder path ending in "/"
inline constexpr const char *TRDevicePropertyName = "name";
inline constexpr const char *TRDevicePropertyModel = "model";                  // the product type
inline constexpr const char *TRDevicePropertyProductType = "model";
inline constexpr const char *TRDevicePropertyHardwareModel = "hardwareModel";
inline constexpr const char *TRDevicePropertySystemName = "systemName";
inline constexpr const char *TRDevicePropertyProductVersion = "productVersion";
inline constexpr const char *TRDevicePropertySystemVersion = "productVersion";
inline constexpr const char *TRDevicePropertySystemBuildVersion = "systemBuildVersion";
inline constexpr const char *TRDevicePropertyIsInternalInstall = "isInternalInstall";  // Bool
inline constexpr const char *TRDevicePropertyIsPaired = "isPaired";            // Bool
inline constexpr const char *TRDevicePropertyIsActive = "isActive";            // Bool
inline constexpr const char *TRDevicePropertyPairedDate = "pairedDate";        // Date

// Registry status.
enum TRStatus : int64_t {
    TRStatusUnknown = 0,
    TRStatusPairing = 1,    // advertising, or a phone is pairing
    TRStatusIdle = 2,
    TRStatusUnpairing = 5,
};

enum TRCompatibilityState : int64_t {
    TRCompatibilityStateInvalid = 0,   // no paired device
    TRCompatibilityStateCheck = 1,     // pairing
    TRCompatibilityStateUpdate = 2,
    TRCompatibilityStateConfigure = 3,
    TRCompatibilityStateNormal = 4,    // paired
};

// Unpair options.
inline constexpr const char *TRUnpairOptionObliterate = "obliterate";

// Abort reasons (any string may be given).
inline constexpr const char *TRPairingAbortReasonUserRequest = "user-request";

inline constexpr const char *TRErrorDomain = "com.ovrin.tikoregistry.error";
enum TRErrorCode : int64_t {
    TRErrorUnknown = 1,
    TRErrorNotEntitled = 2,
    TRErrorNoDevice = 3,
    TRErrorBusy = 4,             // another pairing, unpairing or switch is under way
    TRErrorInvalidArguments = 5,
    TRErrorWrongKey = 6,         // the out-of-band key or PIN did not match
    TRErrorNotAdvertising = 7,
    TRErrorRegistryUnavailable = 8,
    TRErrorTooManyAttempts = 9,
    TRErrorPairingAborted = 19,  // pairing was aborted (by a request or elsewhere)
};

}  // namespace platform::pairing
