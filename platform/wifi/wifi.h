#pragma once
// The Wi-Fi manager (namespace platform::wifi): the device's one Wi-Fi
// interface, the network it is on and the known networks. Networks are kept
// in SQLite under the data root (kStoreFile), their passwords in the
// keychain (generic passwords of service kKeychainService in the access
// group kKeychainAccessGroup, so a caller needs that group). Nothing here
// scans or associates: a test, or the control side, joins a network.
//
// A network is its SSID, its kind (open, WEP or WPA) and its property
// record, whose keys are those below. A record the store cannot read makes
// currentNetwork() give the network with recordReadable false.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::wifi {

inline constexpr const char *kStoreFile = "/var/db/corvel-wifi/networks.db";
inline constexpr const char *kKeychainService = "com.ovrin.corvel-wifi";
inline constexpr const char *kKeychainAccessGroup = "com.ovrin.wifi";
inline constexpr const char *kDeviceName = "wlan0";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.wifi";
enum ErrorCode : int64_t {
    kErrorStore = 1,     // the store cannot be opened, read or written
    kErrorKeychain = 2,  // the password could not be kept
    kErrorInvalid = 3,   // a network without an SSID
    kErrorNotScheduled = 4,  // a scan asked of a client on no queue
    kErrorNoDevice = 5,      // a scan asked of a device there is not
};

// Client types.
inline constexpr int kClientTypeNormal = 0;
inline constexpr int kClientTypeConfiguration = 1;

// Record keys.
inline constexpr const char *kSSIDKey = "SSID_STR";
inline constexpr const char *kAPModeKey = "AP_MODE";
inline constexpr const char *kBSSIDKey = "BSSID";
inline constexpr const char *kChannelKey = "CHANNEL";
inline constexpr const char *kChannelFlagsKey = "CHANNEL_FLAGS";
inline constexpr const char *kWEPKey = "WEP";
inline constexpr const char *kWPAIEKey = "WPA_IE";
inline constexpr const char *kRSNIEKey = "RSN_IE";
inline constexpr const char *kWPAAuthSelsKey = "IE_KEY_WPA_AUTHSELS";
// Enterprise networks: the user name or the identity they sign in with.
inline constexpr const char *kEnterpriseUsernameKey = "EAP_USERNAME_REQUIRED";
inline constexpr const char *kEnterpriseIdentityKey = "EAP_IDENTITY_REQUIRED";

// Further record keys of a known network.
inline constexpr int kAPModeAdHoc = 1;  // "AP_MODE" of a computer-to-computer network
inline constexpr const char *kEnterpriseProfileKey = "EnterpriseProfile";  // present on an EAP network
inline constexpr const char *kAcceptEAPTypesKey = "AcceptEAPTypes";        // array of EAP type numbers
inline constexpr int kEAPTypeLEAP = 17;
inline constexpr const char *kProfileKey = "PayloadUUID";                  // set up by a configuration profile
inline constexpr const char *kCarrierBundleKey = "CarrierBundleBased";     // set up by a carrier bundle
inline constexpr const char *kDirectedKey = "HIDDEN_NETWORK";              // a directed (hidden) network
inline constexpr const char *kStateKey = "AutoJoinState";                  // 0: never joined by itself
inline constexpr const char *kCaptiveBypassKey = "CaptiveBypass";
inline constexpr const char *kChannelListKey = "networkChannelListKey";
inline constexpr const char *kLastUsedKey = "lastJoined";                  // date
inline constexpr const char *kNetworkSetKey = "NetworkSet";                // the set the network belongs to

// Manager properties: settings of the manager itself, kept in its store.
inline constexpr const char *kPreferencesVersionProperty = "version";
inline constexpr const char *kEnhancedWoWProperty = "EnhancedWoWEnabled";
inline constexpr const char *kLoggingEnabledProperty = "LoggingEnabled";
inline constexpr const char *kDriverLoggingEnabledProperty = "DriverLoggingEnabled";
inline constexpr const char *kFileLoggingEnabledProperty = "FileLoggingEnabled";
inline constexpr const char *kFileLoggingProtectionClassProperty = "FileLoggingProtectionClassEnabled";
inline constexpr const char *kSettingsLoggingEnabledProperty = "SettingsLoggingEnabled";
inline constexpr const char *kATJPickerLoggingEnabledProperty = "ATJPickerLoggingEnabled";
inline constexpr const char *kATJPickerDontAskShownProperty = "ATJPickerDontAskShown";
inline constexpr const char *kShowUnprovisionedHS20Property = "ShowUnprovisionedHS20Networks";
inline constexpr const char *kShowKnownNetworksUIProperty = "ShowKnownNetworksUI";
inline constexpr const char *kAssociationModeProperty = "AssociationMode";
// The network sets (array of names); one that no known network names is an orphan.
inline constexpr const char *kNetworkSetsProperty = "NetworkSets";

// The radios' system-configuration store and its switch that keeps every
// radio off.
inline constexpr const char *kRadiosStoreFile = "com.ovrin.radios.plist";
inline constexpr const char *kAirplaneModeKey = "AirplaneMode";

// A scanned network's 802.11d country element: its country string as
// data, the bytes as the access point sent them (normally two letters and
// an environment byte).
inline constexpr const char *kCountryCodeKey = "80211D_IE_COUNTRY";
// The networks a scan finds here: {"networks": [records], "error": code},
// written by the control side (setSimulatedScanResults).
inline constexpr const char *kScanResultsFile = "/var/db/corvel-wifi/scan.plist";

enum class Security { Open, WEP, WPA };

struct Network {
    std::string ssid;
    Security security = Security::Open;
    Value record = Value::dictionary();
    bool recordReadable = true;

    // Builds the network from a record as an accessory hands it over: WEP
    // when "WEP" is true, WPA when it has a WPA or RSN element.
    static Network fromRecord(Value record);
    bool needsUsernameOrIdentity() const;

    bool isAdHoc() const;
    bool isEAP() const;
    bool isFromProfile() const;
    bool isFromCarrierBundle() const;
    bool isDirected() const;
    void setDirected(bool directed);
    int64_t state() const;
    void setState(int64_t state);
    // A record property; null when absent. Setting null removes it.
    Value property(const std::string &key) const;
    void setProperty(const std::string &key, Value value);
    // When it was last joined, none when never.
    std::optional<Value::Date> lastUsed() const;
};

// Copies the network's 802.11d country bytes (at most capacity of them)
// and answers how many it has; 0 when it reported no country element.
size_t copyCountryCode(const Network &network, uint8_t *buffer, size_t capacity);

// Most recently used first; networks never used last, by SSID.
void sortByLastUse(std::vector<Network> &networks);

class Client {
  public:
    // Null (with error) when the store cannot be opened.
    static std::shared_ptr<Client> create(int type, Error *error = nullptr);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    std::vector<std::string> devices() const;
    // The device's power (on unless switched off); a device not in devices() is off.
    bool devicePower(const std::string &device) const;
    bool setDevicePower(const std::string &device, bool on, Error *error = nullptr);
    // The network the device is on, none when it is on none.
    std::optional<Network> currentNetwork(const std::string &device) const;
    std::vector<Network> knownNetworks() const;
    // Adds or replaces the known network of the same SSID; with a password,
    // the password goes to the keychain first.
    bool addKnownNetwork(const Network &network, const std::optional<std::string> &password,
                         Error *error = nullptr);
    // The stored password, none when there is none or it cannot be read.
    std::optional<std::string> copyPassword(const Network &network) const;
    // Writes a known network's record back (false when it is not known).
    bool updateNetwork(const Network &network, Error *error = nullptr);

    // The manager's own properties; null when unset. Setting null removes.
    Value copyProperty(const std::string &key) const;
    bool setProperty(const std::string &key, const Value &value, Error *error = nullptr);
    // How the device joins networks by itself (kAssociationModeProperty, 0 when unset).
    int64_t associationMode() const;
    bool setAssociationMode(int64_t mode, Error *error = nullptr);
    // Drops the sets no known network names; answers how many went.
    size_t removeOrphanedNetworkSets();

    // Scanning. A client delivers its scans' results on the queue it is
    // scheduled on (the run loop's queue); unscheduled, it starts none.
    using ScanCallback = std::function<void(const std::vector<Network> &networks, int error)>;
    void scheduleWithQueue(std::shared_ptr<dispatch::Queue> queue);
    void unschedule();
    bool isScheduled() const;
    // Starts one scan of the device; answers 0 when it started (the
    // callback then runs once, with the networks or a non-zero error),
    // else the error code and the callback never runs.
    int scanAsync(const std::string &device, const Value &parameters, ScanCallback callback);

    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// --- The control side (tests) ---
// Joins the network as the user would: it becomes known (with the
// password) and current.
bool joinNetwork(const Network &network, const std::optional<std::string> &password, Error *error = nullptr);
bool leaveNetwork(Error *error = nullptr);
// What the next scans find: the network records (with kSSIDKey and
// kCountryCodeKey), or an error code that every scan reports.
bool setSimulatedScanResults(const std::vector<Value> &records, int scanError = 0, Error *error = nullptr);

}  // namespace platform::wifi
