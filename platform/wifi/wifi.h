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
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
};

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

}  // namespace platform::wifi
