#pragma once
// The network manager as the messaging stack uses it: tokens that keep the
// cellular radio out of fast dormancy or ask the device to join a known
// Wi-Fi network while they are held, whether the cellular data connection
// is up and its interface's name, and each link's quality.
//
// A process's tokens are its own set; every change is sent to the network
// stand-in (corvel-networkd), which lists what each process holds
// (`corvel-networkd tokens`) and drops a process's tokens when it ends. The
// data connection and the link quality are what the stand-in publishes
// (kSystemCellularDataName, kSystemLinkQualityName), followed from the first
// use on (read once, then at every post), so asking costs nothing.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace platform::urlload {

// State: kSystemNetworkOff or kSystemNetworkOn (system_network.h).
inline constexpr const char *kSystemCellularDataName = "com.ovrin.network.cellular-data";
// State: the primary link's quality + 3 (so -2, not measured, is 1); 0 not published.
inline constexpr const char *kSystemLinkQualityName = "com.ovrin.network.link-quality";

// Interface types of the link-quality question.
inline constexpr int kNetworkInterfaceTypeWiFi = 2;
inline constexpr int kNetworkInterfaceTypeCellular = 3;
inline constexpr int kLinkQualityNotMeasured = -2;

// The cellular packet-data interface the device's modem brings up.
inline constexpr const char *kCellularDataInterfaceName = "pdp_ip0";

class NetworkManager {
  public:
    static NetworkManager &sharedInstance();

    void addFastDormancyDisableToken(const std::string &token);
    void removeFastDormancyDisableToken(const std::string &token);
    void addWiFiAutoAssociationClientToken(const std::string &token);
    void removeWiFiAutoAssociationClientToken(const std::string &token);
    std::set<std::string> fastDormancyDisableTokens() const;
    std::set<std::string> wiFiAutoAssociationClientTokens() const;

    // The published state; false until published.
    bool isDataConnectionActive() const;
    // Known whether or not the data connection is up.
    std::string cellularDataInterfaceName() const { return kCellularDataInterfaceName; }
    // -1 to 100 for the primary link's type, kLinkQualityNotMeasured otherwise.
    int linkQualityForInterfaceType(int type) const;

    NetworkManager();

  private:
    void send(const char *kind, const std::set<std::string> &tokens) const;

    mutable std::mutex mutex_;
    std::set<std::string> dormancy_, association_;
};

// The stand-in's side.
bool publishSystemCellularData(bool active);
bool publishSystemLinkQuality(int64_t quality);

}  // namespace platform::urlload
