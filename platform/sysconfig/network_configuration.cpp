/*
 * Reads and edits network sets and services kept in a Preferences object: services under
 * "NetworkServices", sets under "Sets", and the current set as a path under "CurrentSet". Set and
 * service handles carry the preferences and an id, so getters look the entry up anew each time. A
 * change copies the whole top-level dictionary, edits the copy and puts it back with setValue();
 * committing and applying are separate calls left to the caller. Failed changes return false or
 * null and leave a status for SCError() on the same thread.
 */
#include "platform/sysconfig/network_configuration.h"

#include <algorithm>

namespace platform::sysconfig {

namespace {

constexpr const char *kServicesKey = "NetworkServices";
constexpr const char *kSetsKey = "Sets";
constexpr const char *kCurrentSetKey = "CurrentSet";
// "CurrentSet" holds a path while handles hold the bare id: the set "A1" is stored as "/Sets/A1".
// SCNetworkSetSetCurrent() adds the prefix and SCNetworkSetCopyCurrent() takes it off.
constexpr const char *kSetsPrefix = "/Sets/";

// One per thread, so a failure on one thread does not overwrite another's status. Success does not
// reset it, so it means something only right after a call that failed and sets it.
thread_local int lastStatus = kSCStatusOK;

// Returns false so that callers can write "done || fail(status)": when the left side is true,
// fail() does not run and the status stays as it was.
bool fail(int status) {
    lastStatus = status;
    return false;
}

// Returns a copy, so edits reach the preferences only through setValue(). A missing or mistyped
// entry becomes an empty dictionary, which lets the first set or service be created with no
// special case.
Value::Dictionary dictionaryAt(const Preferences &prefs, const char *key) {
    Value v = prefs.getValue(key);
    return v.isDictionary() ? *v.asDictionary() : Value::Dictionary{};
}

// The result points into d, so the caller must keep d in a variable for as long as it uses the
// pointer.
const Value::Dictionary *childDictionary(const Value::Dictionary &d, const std::string &key) {
    auto it = d.find(key);
    return it != d.end() ? it->second.asDictionary() : nullptr;
}

}  // namespace

int SCError() { return lastStatus; }

// Returns string literals, which the caller must not free; a status without a case gives "Unknown
// error".
const char *SCErrorString(int status) {
    switch (status) {
    case kSCStatusOK: return "Success!";
    case kSCStatusFailed: return "Failed!";
    case kSCStatusInvalidArgument: return "Invalid argument";
    case kSCStatusNoKey: return "No such key";
    case kSCStatusKeyExists: return "Key already defined";
    case kSCStatusLocked: return "Lock already held";
    default: return "Unknown error";
    }
}

SCNetworkInterfaceRef SCNetworkInterfaceCreateWithIORegistryEntry(devreg::io_registry_entry_t entry) {
    const Value name = devreg::IORegistryEntryCreateCFProperty(entry, "BSD Name");
    // The name is what a service later stores as its "DeviceName", so an entry without one cannot
    // become an interface.
    if (!name.isString() || name.asString()->empty()) {
        fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    auto interface = std::make_shared<SCNetworkInterface>();
    interface->bsdName = *name.asString();
    const Value type = devreg::IORegistryEntryCreateCFProperty(entry, "IOInterfaceType");
    // The type is optional, unlike the name, and falls back to "Ethernet".
    interface->type = type.isString() ? *type.asString() : "Ethernet";
    return interface;
}

bool SCPreferencesLock(const std::shared_ptr<Preferences> &prefs, bool wait) {
    if (!prefs) return fail(kSCStatusInvalidArgument);
    // Whatever the reason lock() returns false, the status reported is kSCStatusLocked.
    return prefs->lock(wait) || fail(kSCStatusLocked);
}

bool SCPreferencesUnlock(const std::shared_ptr<Preferences> &prefs) {
    if (!prefs) return fail(kSCStatusInvalidArgument);
    return prefs->unlock() || fail(kSCStatusFailed);
}

void SCPreferencesSynchronize(const std::shared_ptr<Preferences> &prefs) {
    if (prefs) prefs->synchronize();
}

bool SCPreferencesCommitChanges(const std::shared_ptr<Preferences> &prefs) {
    if (!prefs) return fail(kSCStatusInvalidArgument);
    return prefs->commitChanges() || fail(kSCStatusFailed);
}

bool SCPreferencesApplyChanges(const std::shared_ptr<Preferences> &prefs) {
    if (!prefs) return fail(kSCStatusInvalidArgument);
    return prefs->applyChanges() || fail(kSCStatusFailed);
}

// Entries that are not dictionaries are skipped. Null preferences give an empty list and leave the
// status alone.
std::vector<SCNetworkSetRef> SCNetworkSetCopyAll(const std::shared_ptr<Preferences> &prefs) {
    std::vector<SCNetworkSetRef> sets;
    if (!prefs) return sets;
    for (const auto &[id, value] : dictionaryAt(*prefs, kSetsKey))
        if (value.isDictionary()) sets.push_back(std::make_shared<SCNetworkSet>(SCNetworkSet{prefs, id}));
    return sets;
}

SCNetworkSetRef SCNetworkSetCopyCurrent(const std::shared_ptr<Preferences> &prefs) {
    if (!prefs) return nullptr;
    const Value current = prefs->getValue(kCurrentSetKey);
    if (!current.isString() || !current.asString()->starts_with(kSetsPrefix)) return nullptr;
    // The prefix is 6 characters long, so "/Sets/A1" gives "A1".
    const std::string id = current.asString()->substr(std::string_view(kSetsPrefix).size());
    const auto sets = dictionaryAt(*prefs, kSetsKey);
    // The path may name a set that no longer exists; that yields null rather than a handle to
    // nothing.
    if (!childDictionary(sets, id)) return nullptr;
    return std::make_shared<SCNetworkSet>(SCNetworkSet{prefs, id});
}

SCNetworkSetRef SCNetworkSetCreate(const std::shared_ptr<Preferences> &prefs) {
    if (!prefs) {
        fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    auto sets = dictionaryAt(*prefs, kSetsKey);
    const std::string id = Value::Uuid::random().string();
    // The new set starts with an empty service list and no name, and it does not become current
    // until SCNetworkSetSetCurrent() is called.
    sets[id] = Value::Dictionary{{"Network", Value::Dictionary{{"Service", Value::dictionary()}}}};
    if (!prefs->setValue(kSetsKey, Value(std::move(sets)))) {
        fail(kSCStatusFailed);
        return nullptr;
    }
    return std::make_shared<SCNetworkSet>(SCNetworkSet{prefs, id});
}

bool SCNetworkSetSetCurrent(const SCNetworkSetRef &set) {
    if (!set || !set->prefs) return fail(kSCStatusInvalidArgument);
    return set->prefs->setValue(kCurrentSetKey, Value(kSetsPrefix + set->setID)) || fail(kSCStatusFailed);
}

namespace {

// Changes one set's dictionary in place; false when the set is gone.
template <class F>
bool changeSet(const SCNetworkSetRef &set, F change) {
    // The change works on a copy of all sets, which is written back as a whole. If it returns
    // false the copy is dropped and nothing is stored, so it must have set the status itself, as
    // SCNetworkSetAddService() does through fail().
    if (!set || !set->prefs) return fail(kSCStatusInvalidArgument);
    auto sets = dictionaryAt(*set->prefs, kSetsKey);
    auto it = sets.find(set->setID);
    // A handle can outlive its entry, so the id is looked up again for each change.
    if (it == sets.end() || !it->second.isDictionary()) return fail(kSCStatusNoKey);
    if (!change(it->second)) return false;
    return set->prefs->setValue(kSetsKey, Value(std::move(sets))) || fail(kSCStatusFailed);
}

}  // namespace

// Names are not compared with those of other sets; the id is what tells sets apart.
bool SCNetworkSetSetName(const SCNetworkSetRef &set, const std::string &name) {
    return changeSet(set, [&](Value &entry) {
        entry.set("UserDefinedName", Value(name));
        return true;
    });
}

// A null handle, a missing set and a set without a name all give an empty string.
std::string SCNetworkSetGetName(const SCNetworkSetRef &set) {
    if (!set || !set->prefs) return {};
    const auto sets = dictionaryAt(*set->prefs, kSetsKey);
    const auto *entry = childDictionary(sets, set->setID);
    if (!entry) return {};
    auto it = entry->find("UserDefinedName");
    return it != entry->end() ? it->second.stringValue() : std::string();
}

std::vector<SCNetworkServiceRef> SCNetworkSetCopyServices(const SCNetworkSetRef &set) {
    std::vector<SCNetworkServiceRef> out;
    if (!set || !set->prefs) return out;
    // Kept in a local because the pointers below reach into it level by level; a missing level
    // ends the walk with an empty list.
    const Value sets = set->prefs->getValue(kSetsKey);
    const Value *entry = sets.get(set->setID);
    const Value *network = entry ? entry->get("Network") : nullptr;
    const Value *services = network ? network->get("Service") : nullptr;
    if (!services || !services->isDictionary()) return out;
    // Membership is in the keys, so the values are ignored. The ids are not checked against
    // "NetworkServices".
    for (const auto &[id, _] : *services->asDictionary())
        out.push_back(std::make_shared<SCNetworkService>(SCNetworkService{set->prefs, id}));
    return out;
}

bool SCNetworkSetAddService(const SCNetworkSetRef &set, const SCNetworkServiceRef &service) {
    if (!service) return fail(kSCStatusInvalidArgument);
    return changeSet(set, [&](Value &entry) {
        // network and services are copies, replaced by empty dictionaries when missing or
        // mistyped. They must therefore be put back from the inside out: services into network,
        // then network into entry. For a set without "Network", adding "V" gives {"Network":
        // {"Service": {"V": {}}}}.
        Value network = entry.get("Network") && entry.get("Network")->isDictionary() ? *entry.get("Network")
                                                                                     : Value::dictionary();
        Value services = network.get("Service") && network.get("Service")->isDictionary() ? *network.get("Service")
                                                                                          : Value::dictionary();
        // A service already in the set fails with kSCStatusKeyExists before anything is edited, so
        // changeSet() writes nothing.
        if (services.contains(service->serviceID)) return fail(kSCStatusKeyExists);
        services.set(service->serviceID, Value::dictionary());
        network.set("Service", std::move(services));
        entry.set("Network", std::move(network));
        return true;
    });
}

std::vector<SCNetworkServiceRef> SCNetworkServiceCopyAll(const std::shared_ptr<Preferences> &prefs) {
    std::vector<SCNetworkServiceRef> out;
    if (!prefs) return out;
    for (const auto &[id, value] : dictionaryAt(*prefs, kServicesKey))
        if (value.isDictionary()) out.push_back(std::make_shared<SCNetworkService>(SCNetworkService{prefs, id}));
    return out;
}

// Stores the interface's name and type by value under a random id. The service belongs to no set
// until SCNetworkSetAddService() is called, and gets its name and IPv4 entry from
// SCNetworkServiceEstablishDefaultConfiguration().
SCNetworkServiceRef SCNetworkServiceCreate(const std::shared_ptr<Preferences> &prefs,
                                           const SCNetworkInterfaceRef &interface) {
    if (!prefs || !interface) {
        fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    auto services = dictionaryAt(*prefs, kServicesKey);
    const std::string id = Value::Uuid::random().string();
    services[id] = Value::Dictionary{
        {"Interface", Value::Dictionary{{"DeviceName", Value(interface->bsdName)}, {"Type", Value(interface->type)}}}};
    if (!prefs->setValue(kServicesKey, Value(std::move(services)))) {
        fail(kSCStatusFailed);
        return nullptr;
    }
    return std::make_shared<SCNetworkService>(SCNetworkService{prefs, id});
}

namespace {

// The counterpart of changeSet() for services, except that the change returns nothing and so
// cannot call off the write; arguments have to be checked beforehand, as
// SCNetworkServiceSetPrimaryRank() does.
template <class F>
bool changeService(const SCNetworkServiceRef &service, F change) {
    if (!service || !service->prefs) return fail(kSCStatusInvalidArgument);
    auto services = dictionaryAt(*service->prefs, kServicesKey);
    auto it = services.find(service->serviceID);
    if (it == services.end() || !it->second.isDictionary()) return fail(kSCStatusNoKey);
    change(it->second);
    return service->prefs->setValue(kServicesKey, Value(std::move(services))) || fail(kSCStatusFailed);
}

// Returns a copy, since the dictionary it was found in is gone on return. A null handle and a
// missing entry both give a null Value, and the status is not touched.
Value serviceEntry(const SCNetworkServiceRef &service) {
    if (!service || !service->prefs) return {};
    const Value services = service->prefs->getValue(kServicesKey);
    const Value *entry = services.get(service->serviceID);
    return entry ? *entry : Value();
}

}  // namespace

bool SCNetworkServiceEstablishDefaultConfiguration(const SCNetworkServiceRef &service) {
    return changeService(service, [](Value &entry) {
        const Value *interface = entry.get("Interface");
        const std::string name = interface && interface->get("DeviceName") ? interface->get("DeviceName")->stringValue()
                                                                           : std::string();
        // Fills in just what is missing, so calling it again keeps a name or IPv4 setup chosen
        // since. A service on "en0" is named "en0"; without a stored device name the name is
        // empty.
        if (!entry.contains("UserDefinedName")) entry.set("UserDefinedName", Value(name));
        if (!entry.contains("IPv4")) entry.set("IPv4", Value::Dictionary{{"ConfigMethod", Value("DHCP")}});
    });
}

SCNetworkInterfaceRef SCNetworkServiceGetInterface(const SCNetworkServiceRef &service) {
    const Value entry = serviceEntry(service);
    const Value *interface = entry.get("Interface");
    // The interface is rebuilt from what the service stored, without asking the device registry,
    // so it can describe hardware that is not present.
    if (!interface || !interface->get("DeviceName")) return nullptr;
    auto out = std::make_shared<SCNetworkInterface>();
    out->bsdName = interface->get("DeviceName")->stringValue();
    out->type = interface->get("Type") ? interface->get("Type")->stringValue() : std::string("Ethernet");
    return out;
}

const std::string &SCNetworkServiceGetServiceID(const SCNetworkServiceRef &service) {
    // The function returns a reference, so a null handle needs a string that outlives the call.
    // Otherwise the reference is good for as long as the service object lives.
    static const std::string none;
    return service ? service->serviceID : none;
}

SCNetworkServicePrimaryRank SCNetworkServiceGetPrimaryRank(const SCNetworkServiceRef &service) {
    const Value entry = serviceEntry(service);
    const Value *rank = entry.get("PrimaryRank");
    const int64_t n = rank ? rank->intValue(0) : 0;
    // The stored number is checked before the cast: 2 is returned as that rank, while 7 or -1
    // reads as the default. A missing entry counts as 0.
    return n >= 0 && n <= 3 ? static_cast<SCNetworkServicePrimaryRank>(n) : kSCNetworkServicePrimaryRankDefault;
}

bool SCNetworkServiceSetPrimaryRank(const SCNetworkServiceRef &service, SCNetworkServicePrimaryRank rank) {
    if (rank < kSCNetworkServicePrimaryRankDefault || rank > kSCNetworkServicePrimaryRankNever)
        return fail(kSCStatusInvalidArgument);
    return changeService(service, [rank](Value &entry) {
        // The default rank is stored by removing the entry, so a service reset to it looks like
        // one whose rank was not set.
        if (rank == kSCNetworkServicePrimaryRankDefault) entry.remove("PrimaryRank");
        else entry.set("PrimaryRank", Value(int64_t{rank}));
    });
}

}  // namespace platform::sysconfig
