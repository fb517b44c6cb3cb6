#pragma once
// The device's cellular packet-data interfaces, simulated: "pdp_ip<N>" for
// N from 0 to kCellularInterfaceCount - 1, each with IPv4 attached or not,
// its addresses (local, destination, mask; 32-bit values in network byte
// order, kept as given) and its MTU. The network stand-in (corvel-networkd)
// holds them for the device; the host's interfaces are never touched.
//
// Requests to corvel-networkd's service: {"request": "cellular", "op": …}
// with "interface", "local", "destination", "mask", "mtu" as the op needs;
// the answer's "errno" is 0 or the error number, "addresses" the list.
// Changes need the entitlement "com.ovrin.corvel-networkd.control"; "list"
// does not. "refuseMTU" (with "refuse") makes every MTU change fail, for
// tests.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <map>

#include "platform/value/value.h"

namespace platform::urlload {

inline constexpr const char *kCellularInterfacePrefix = "pdp_ip";
inline constexpr int kCellularInterfaceCount = 8;
inline constexpr uint32_t kCellularMinMTU = 68;
inline constexpr uint32_t kCellularMaxMTU = 9000;
inline constexpr uint32_t kCellularDefaultMTU = 1450;

struct CellularAddress {
    std::string interface;
    uint32_t local = 0;
    uint32_t destination = 0;
    uint32_t mask = 0;
    bool operator==(const CellularAddress &) const = default;
};

// True for "pdp_ip0" … "pdp_ip7" exactly.
bool isCellularInterfaceName(std::string_view name);

class SimulatedCellularInterfaces {
  public:
    int attachIPv4(const std::string &interface);
    // Also drops the interface's addresses.
    int detachIPv4(const std::string &interface);
    int addAlias(const std::string &interface, uint32_t local, uint32_t destination, uint32_t mask);
    int deleteAddress(const std::string &interface, uint32_t local);
    int setMTU(const std::string &interface, uint32_t mtu);
    void setRefusesMTU(bool refuses);

    bool isAttached(const std::string &interface) const;
    std::optional<uint32_t> mtu(const std::string &interface) const;
    std::vector<CellularAddress> addresses() const;

    // The service side of a request (see above); the caller has checked
    // the entitlement for changes.
    Value handle(const Value &request);
    static bool isChange(const Value &request);

  private:
    struct Interface {
        bool attached = false;
        uint32_t mtu = kCellularDefaultMTU;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Interface> interfaces_;
    std::vector<CellularAddress> addresses_;
    bool refusesMTU_ = false;
};

// The client's side: requests to corvel-networkd. Each answers 0 or the
// error number (EIO when the stand-in does not answer).
namespace cellular {
int attachIPv4(const std::string &interface);
int detachIPv4(const std::string &interface);
int addAlias(const std::string &interface, uint32_t local, uint32_t destination, uint32_t mask);
int deleteAddress(const std::string &interface, uint32_t local);
int setMTU(const std::string &interface, uint32_t mtu);
int setRefusesMTU(bool refuses);
// Every cellular interface's IPv4 addresses; none when unanswered.
std::optional<std::vector<CellularAddress>> listAddresses();
}  // namespace cellular

}  // namespace platform::urlload
