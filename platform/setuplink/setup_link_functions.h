#pragma once
// The setup link's plain answers for the setup app: install kind, pairing
// and sync state, the device's attributes and resource names, and the
// pairing string the pairing code carries (with its reading, for the
// phone's side).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::setuplink {

// An internal build (the device fact "InternalBuild").
bool KWIsInternalInstall();
// The paired-device registry knows a paired phone.
bool KWHasPairedDevice();
// The initial sync with the paired phone finished ("InitialSyncComplete" in
// kPairedSyncDomain).
bool KWPairedSyncComplete();
// The initial sync's global progress in percent as last published
// ("GlobalProgress" in kPairedSyncDomain), 0 when none was.
int64_t KWPairingGlobalProgress();
// The setup app sends its performance results ("LogPerformanceMetrics" in
// kSetupLinkPreferencesDomain, internal installs only).
bool KWLogPerformanceMetrics();

inline constexpr const char *kPairedSyncDomain = "com.ovrin.pairedsync";
inline constexpr const char *kSetupLinkPreferencesDomain = "com.ovrin.setuplink";
// The link's connection-identifier domain and what the setup app records
// there of the last failure: its abort reason and the registry's error code.
inline constexpr const char *kSetupLinkConnectionIdentifierDomain = "com.ovrin.setuplink.connectionidentifier";
inline constexpr const char *kSetupLinkLastFailureCodeKey = "LastFailureCode";
inline constexpr const char *kSetupLinkLastRegistryFailureCodeKey = "LastTikoRegistryFailureCode";

// The link's protocol version, carried in the advertised name and the pairing string.
int64_t KWVersionNumber();
// One character for 0–35 ("0"–"9", "A"–"Z"); empty for anything else.
std::string KWStringRepresentationFromInteger(int64_t value);

// What the pairing string carries, by key.
inline constexpr const char *KWTrestloAdvertisingNameKey = "advertisingName";
inline constexpr const char *KWTrestloOOBKeyKey = "oobKey";            // data
inline constexpr const char *KWTrestloVersionKey = "version";          // integer
inline constexpr const char *KWTrestloMaterialKey = "material";        // integer
inline constexpr const char *KWTrestloInternalSizeKey = "internalSize";  // integer

// The longest pairing string the pairing code carries.
inline constexpr size_t kTrestloMagicCodeMaxLength = 110;

// "<version>--<material>--<name>--<key in hex>--<internal size>--2&&2.2.2";
// empty when a part is missing or the string would not fit the code.
std::string KWTrestloMagicCodeString(const Bytes &oobKey, const std::string &advertisingName, int64_t material,
                                     int64_t internalSize);
// The phone's reading of a pairing string: a dictionary under the keys
// above, or null when the text is not one (bounded: at most
// kTrestloMagicCodeMaxLength bytes).
Value KWAdvertisingInfoFromPayload(const std::string &payload);

// The device's material, size, edition and co-branding, from the device
// facts ("DeviceEnclosureMaterial", "DeviceInternalSize", "DeviceEdition",
// "DeviceHardwareBehavior"), and the names of its resources.
class KWTrestloZidizAttributeController {
  public:
    static std::shared_ptr<KWTrestloZidizAttributeController> sharedController();

    int64_t material() const;
    int64_t internalSize() const;
    int64_t edition() const;
    int64_t hardwareBehavior() const;
    // The resource's name for this device: flag 1 adds the material, 2 the
    // edition, 4 the size ("Loop-m1-s2").
    std::string resourceStringForAttributes(const std::string &resource, uint64_t attributes) const;
    std::string resourceStringMaterialSizeForAttributes(const std::string &resource, int64_t material, int64_t size,
                                                        uint64_t attributes) const;
};

// The link's automation of setup runs; switched off here (no automation).
class KWAutomationUtilManager {
  public:
    static std::shared_ptr<KWAutomationUtilManager> sharedManager();
    static bool isAutomationTesting() { return false; }
    void setReadyForPairingProcess(bool ready) { readyForPairing_ = ready; }
    bool readyForPairingProcess() const { return readyForPairing_; }

  private:
    bool readyForPairing_ = true;
};

}  // namespace platform::setuplink
