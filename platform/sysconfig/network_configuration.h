#pragma once
// The network configuration in the system's preferences store: network
// interfaces (a registry entry's "BSD Name"), network services for them
// with a primary rank, and network sets (one of them current) that list
// services. Every change is made under the store's lock and reaches other
// components by commit and apply (sysconfig.h).
//
// In the store:
//   "NetworkServices"  { id: {"Interface": {"DeviceName": bsd, "Type": t},
//                              "PrimaryRank": n (absent: default),
//                              "UserDefinedName": name} }
//   "Sets"             { id: {"UserDefinedName": name,
//                              "Network": {"Service": {id: {}}}} }
//   "CurrentSet"       "/Sets/<id>"
//
// Failures leave a status for SCError (per thread) with SCErrorString's text.

#include <memory>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/sysconfig/sysconfig.h"

namespace platform::sysconfig {

inline constexpr int kSCStatusOK = 0;
inline constexpr int kSCStatusFailed = 1001;
inline constexpr int kSCStatusInvalidArgument = 1002;
inline constexpr int kSCStatusNoKey = 1004;
inline constexpr int kSCStatusKeyExists = 1005;
inline constexpr int kSCStatusLocked = 1006;

int SCError();
const char *SCErrorString(int status);

enum SCNetworkServicePrimaryRank : int {
    kSCNetworkServicePrimaryRankDefault = 0,
    kSCNetworkServicePrimaryRankFirst = 1,
    kSCNetworkServicePrimaryRankLast = 2,
    kSCNetworkServicePrimaryRankNever = 3,
};

struct SCNetworkInterface {
    std::string bsdName;
    std::string type;
    bool operator==(const SCNetworkInterface &) const = default;
};
using SCNetworkInterfaceRef = std::shared_ptr<SCNetworkInterface>;

struct SCNetworkService {
    std::shared_ptr<Preferences> prefs;
    std::string serviceID;
};
using SCNetworkServiceRef = std::shared_ptr<SCNetworkService>;

struct SCNetworkSet {
    std::shared_ptr<Preferences> prefs;
    std::string setID;
};
using SCNetworkSetRef = std::shared_ptr<SCNetworkSet>;

// The interface of a registry entry with a "BSD Name" (its "IOInterfaceType"
// names the type; "Ethernet" without); null otherwise.
SCNetworkInterfaceRef SCNetworkInterfaceCreateWithIORegistryEntry(devreg::io_registry_entry_t entry);

// The store's writers' lock (waiting for another writer when asked), and
// reading the store again from disk.
bool SCPreferencesLock(const std::shared_ptr<Preferences> &prefs, bool wait);
bool SCPreferencesUnlock(const std::shared_ptr<Preferences> &prefs);
void SCPreferencesSynchronize(const std::shared_ptr<Preferences> &prefs);
bool SCPreferencesCommitChanges(const std::shared_ptr<Preferences> &prefs);
bool SCPreferencesApplyChanges(const std::shared_ptr<Preferences> &prefs);

std::vector<SCNetworkSetRef> SCNetworkSetCopyAll(const std::shared_ptr<Preferences> &prefs);
SCNetworkSetRef SCNetworkSetCopyCurrent(const std::shared_ptr<Preferences> &prefs);
SCNetworkSetRef SCNetworkSetCreate(const std::shared_ptr<Preferences> &prefs);
bool SCNetworkSetSetCurrent(const SCNetworkSetRef &set);
bool SCNetworkSetSetName(const SCNetworkSetRef &set, const std::string &name);
std::string SCNetworkSetGetName(const SCNetworkSetRef &set);
std::vector<SCNetworkServiceRef> SCNetworkSetCopyServices(const SCNetworkSetRef &set);
// Fails with kSCStatusKeyExists when the service is in the set already.
bool SCNetworkSetAddService(const SCNetworkSetRef &set, const SCNetworkServiceRef &service);

std::vector<SCNetworkServiceRef> SCNetworkServiceCopyAll(const std::shared_ptr<Preferences> &prefs);
SCNetworkServiceRef SCNetworkServiceCreate(const std::shared_ptr<Preferences> &prefs,
                                           const SCNetworkInterfaceRef &interface);
bool SCNetworkServiceEstablishDefaultConfiguration(const SCNetworkServiceRef &service);
SCNetworkInterfaceRef SCNetworkServiceGetInterface(const SCNetworkServiceRef &service);
const std::string &SCNetworkServiceGetServiceID(const SCNetworkServiceRef &service);
SCNetworkServicePrimaryRank SCNetworkServiceGetPrimaryRank(const SCNetworkServiceRef &service);
bool SCNetworkServiceSetPrimaryRank(const SCNetworkServiceRef &service, SCNetworkServicePrimaryRank rank);

}  // namespace platform::sysconfig
