/*
 * Walks the network interfaces of the device registry and brings the stored network configuration
 * in line with them. parseArguments fills settings_, and run opens prefs_ and hands a registry
 * iterator to found_interfaces. That method filters the entries by controller class and interface
 * name, takes a rank from the parent controller and calls configure for each one left. configure
 * locks, edits, commits and unlocks prefs_ once per interface, so prefs_ has to be open before an
 * iterator is handled. Messages go through print, whose target depends on the constructor's output
 * and on settings_.
 */
#include "system/services/netiftool/netiftool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/devreg/io_types.h"
#include "platform/devreg/launch_events.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/base/format.h"

namespace sys {

namespace devreg = platform::devreg;
namespace sc = platform::sysconfig;
using platform::Value;

Netiftool::Netiftool(Output output) : output_(std::move(output)) {}

// Trailing newlines are cut because the targets end lines themselves, so callers may pass text
// with or without one. An output given to the constructor wins over -s.
void Netiftool::print(const std::string &line) {
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (output_) return output_(text);
    if (settings_.syslog) return platform::log::syslogWrite(1, text);
    std::printf("%s\n", text.c_str());
    // Standard output to a pipe or file is block buffered, so without the flush a -p run would
    // hold its lines back while it sits in the run loop.
    std::fflush(stdout);
}

void Netiftool::usage() {
    for (const char *line : {"options:", "\t[-i <interface>]", "\t[-c <controller>]", "\t[-p] persistent host detection",
                             "\t[-s] route logging to syslog", "\t[-x] register nbx"})
        print(line);
}

// -i and -c choose the list that later plain arguments go to, and the choice lasts until the other
// one is read. -p, -x and -s leave it alone, so "-i en0 -p en1" collects both en0 and en1.
// Settings read before a refused argument stay set.
bool Netiftool::parseArguments(const std::vector<std::string> &arguments) {
    enum class Mode { none, interfaces, controllers } mode = Mode::none;
    for (const std::string &arg : arguments) {
        if (arg == "-i") {
            mode = Mode::interfaces;
        } else if (arg == "-c") {
            mode = Mode::controllers;
        } else if (arg == "-p") {
            print("Will persist");
            settings_.persist = true;
        } else if (arg == "-x") {
            print("NBX support");
            settings_.launchEvents = true;
        } else if (arg == "-s") {
            // Printed before the flag is set, so without a given output this line still reaches
            // standard output. A repeated -s prints nothing.
            if (!settings_.syslog) print("Routing debug output to syslog");
            settings_.syslog = true;
        } else if (mode == Mode::interfaces) {
            print(platform::format("Looking for interface %s\n", arg));
            settings_.interfaces.push_back(arg);
        } else if (mode == Mode::controllers) {
            print(platform::format("Looking for controller %s\n", arg));
            settings_.controllers.push_back(arg);
        } else {
            usage();
            return false;
        }
    }
    return true;
}

// A missing or non-numeric property gives the default rank. The value 1 << 29 (536870912) gives
// Never, and 1 gives the default, because no other bit is looked at.
sc::SCNetworkServicePrimaryRank Netiftool::rankForFlags(const Value &flags) {
    if (!flags.isNumber()) return sc::kSCNetworkServicePrimaryRankDefault;
    // Just the low 32 bits count, so a negative number is tested by its bit pattern: -1 has bit 29
    // set and ranks Never.
    const auto bits = static_cast<uint32_t>(flags.asInt() ? *flags.asInt() : static_cast<int64_t>(flags.uintValue()));
    return bits & kNetworkInterfaceNeverPrimaryFlag ? sc::kSCNetworkServicePrimaryRankNever
                                                    : sc::kSCNetworkServicePrimaryRankDefault;
}

// Holds the preferences lock from the first read to the commit, so no other holder of the lock can
// edit in between. The changed flag collects whether anything was altered; when the service, its
// rank and its set memberships are already right, nothing is committed.
int Netiftool::configure(const sc::SCNetworkInterfaceRef &interface, sc::SCNetworkServicePrimaryRank rank) {
    // A lock can be refused because the store changed after this session read it. Synchronizing
    // drops the old view, and one more attempt decides. The early return holds no lock, so it has
    // nothing to release.
    if (!sc::SCPreferencesLock(prefs_, true)) {
        sc::SCPreferencesSynchronize(prefs_);
        if (!sc::SCPreferencesLock(prefs_, true)) return sc::SCError();
    }
    int status = sc::kSCStatusOK;
    bool changed = false;
    auto sets = sc::SCNetworkSetCopyAll(prefs_);
    // A store without sets gets one, made current, so that the loop further down has a set for the
    // service to join.
    if (sets.empty()) {
        auto set = sc::SCNetworkSetCreate(prefs_);
        if (set) {
            sc::SCNetworkSetSetCurrent(set);
            sc::SCNetworkSetSetName(set, "Automatic");
            sets = {set};
            changed = true;
        }
    }

    // Interfaces are compared by value, since the service hands out its own object for the same
    // interface. The first match is taken and later ones are left as they are.
    sc::SCNetworkServiceRef service;
    for (const auto &candidate : sc::SCNetworkServiceCopyAll(prefs_)) {
        auto theirs = sc::SCNetworkServiceGetInterface(candidate);
        if (theirs && *theirs == *interface) {
            service = candidate;
            break;
        }
    }
    // Stays true for a newly made service, which is therefore always ranked. An existing service
    // is ranked only when its rank differs, which keeps an unchanged run from counting as a
    // change.
    bool setRank = true;
    if (service) {
        const auto current = sc::SCNetworkServiceGetPrimaryRank(service);
        const std::string &id = sc::SCNetworkServiceGetServiceID(service);
        print(platform::format("Found existing service %s rank = %d.\n", id.empty() ? "NULL" : id.c_str(),
                               static_cast<int>(current)));
        setRank = current != rank;
    } else {
        print("No existing service found. Creating new service.");
        service = sc::SCNetworkServiceCreate(prefs_, interface);
        // With this status the rank, set and commit steps are all passed over and the unlock still
        // happens.
        if (!service) status = sc::kSCStatusFailed;
        else sc::SCNetworkServiceEstablishDefaultConfiguration(service);
    }

    if (service && setRank) {
        print(platform::format("Setting Primary rank to %d.\n", static_cast<int>(rank)));
        if (sc::SCNetworkServiceSetPrimaryRank(service, rank)) {
            changed = true;
        } else if (int e = sc::SCError(); e != sc::kSCStatusOK) {
            print(platform::format("SCNetworkServiceSetPrimaryRank: %s\n", sc::SCErrorString(e)));
        } else {
            print("SCNetworkServiceSetPrimaryRank: Failed but no error.");
        }
    }
    if (service) {
        for (const auto &set : sets) {
            // Joining a set the service already belongs to also fails. That is the ordinary case
            // on a repeated run, so it is only printed and leaves both changed and status alone.
            if (sc::SCNetworkSetAddService(set, service)) {
                changed = true;
            } else if (int e = sc::SCError(); e != sc::kSCStatusOK && e != sc::kSCStatusKeyExists) {
                print(platform::format("SCNetworkSetAddService: %s\n", sc::SCErrorString(e)));
            } else {
                print("SCNetworkSetAddService: Failed but no error.  Probably already in the set.");
            }
        }
    }
    // The commit stores the edits and the apply puts them into effect, so the apply is tried only
    // after a successful commit. SCError is read straight afterwards, before another call can
    // replace it.
    if (status == sc::kSCStatusOK && changed &&
        (!sc::SCPreferencesCommitChanges(prefs_) || !sc::SCPreferencesApplyChanges(prefs_)))
        status = sc::SCError();
    // The unlock is attempted whatever happened before, but its error is reported only if no
    // earlier one would be hidden by it.
    if (!sc::SCPreferencesUnlock(prefs_) && status == sc::kSCStatusOK) status = sc::SCError();
    return status;
}

// Serves both the one-time lookup and the matching notification. It has to run the iterator to its
// end, because the registry sends no further notification until the earlier entries have been
// taken.
void Netiftool::found_interfaces(devreg::io_iterator_t iterator) {
    while (devreg::io_object_t entry = devreg::IOIteratorNext(iterator)) {
        devreg::io_registry_entry_t controller = devreg::IO_OBJECT_NULL;
        if (devreg::IORegistryEntryGetParentEntry(entry, devreg::kIOServicePlane, &controller) !=
                devreg::kIOReturnSuccess ||
            !controller) {
            devreg::IOObjectRelease(entry);
            continue;
        }
        const std::string className = devreg::IOObjectCopyClass(controller);
        // Both references belong to this loop from here on, so each way out of the body calls
        // this, the ordinary end included.
        auto skip = [&] {
            devreg::IOObjectRelease(controller);
            devreg::IOObjectRelease(entry);
        };
        if (className.empty()) {
            skip();
            continue;
        }
        if (!settings_.controllers.empty()) {
            bool matched = false;
            for (const auto &wanted : settings_.controllers) {
                // Conformance includes superclasses: a wanted "IONetworkController" also accepts a
                // controller whose class derives from it.
                if (devreg::IOObjectConformsTo(controller, wanted.c_str())) {
                    print(platform::format("found %s controller \n", wanted));
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                skip();
                continue;
            }
        }
        // The flags sit on the parent controller, while the name below is read from the interface
        // entry itself.
        const auto rank = rankForFlags(devreg::IORegistryEntryCreateCFProperty(controller, "NetworkInterfaceFlags"));
        const Value bsdName = devreg::IORegistryEntryCreateCFProperty(entry, "BSD Name");
        if (!bsdName.isString()) {
            skip();
            continue;
        }
        const std::string name = *bsdName.asString();
        if (!settings_.interfaces.empty()) {
            if (std::find(settings_.interfaces.begin(), settings_.interfaces.end(), name) ==
                settings_.interfaces.end()) {
                skip();
                continue;
            }
            print(platform::format("found %s interface\n", name));
        }
        // Starts as failed so that an entry for which no interface object can be made is reported
        // like a failed configure.
        int status = sc::kSCStatusFailed;
        if (auto interface = sc::SCNetworkInterfaceCreateWithIORegistryEntry(entry)) status = configure(interface, rank);
        if (status != sc::kSCStatusOK) print(platform::format("%s\n", sc::SCErrorString(status)));
        print(platform::format("%s: enabled %s\n", className, name));
        skip();
    }
}

// The handler captures this, so the tool must live as long as the main queue can deliver events.
void Netiftool::registerLaunchEvents() {
    devreg::setEventStreamHandler(kNetiftoolLaunchEventStream, platform::dispatch::Queue::main(),
                                  [this](const Value &event) {
                                      const Value *name = event.get("name");
                                      const Value *id = event.get("IOMatchLaunchServiceID");
                                      print(platform::format("Kicked on behalf of %s: event=%s id=%lld\n",
                                                             kNetiftoolLaunchEventStream,
                                                             name ? name->stringValue() : std::string(),
                                                             static_cast<long long>(id ? id->uintValue() : 0)));
                                      std::exit(0);
                                  });
}

int Netiftool::run() {
    if (settings_.interfaces.empty()) print("Looking for all interfaces");
    if (settings_.controllers.empty()) print("Looking for all controllers");
    if (settings_.launchEvents) registerLaunchEvents();
    prefs_ = sc::Preferences::create(platform::format("netiftool-%d", static_cast<int>(::getpid())));
    if (!prefs_) return -1;
    print("Looking for network interfaces...");
    const Value matching = devreg::IOServiceMatching("IONetworkInterface");
    int result = 0;
    if (settings_.persist) {
        port_ = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
        if (!port_) return -1;
        devreg::IONotificationPortSetRunLoop(port_, platform::dispatch::RunLoop::current());
        // The returned iterator already holds the interfaces present now; the callback is for
        // those that appear later.
        if (devreg::IOReturn kr = devreg::IOServiceAddMatchingNotification(
                port_, devreg::kIOMatchedNotification, matching,
                [this](devreg::io_iterator_t it) { found_interfaces(it); }, &iterator_);
            kr != devreg::kIOReturnSuccess)
            print(platform::format("IOServiceAddMatchingNotification failed: 0x%x\n", static_cast<unsigned>(kr)));
        // Handles the interfaces already present and, by emptying the iterator, arms the
        // notification. Without this call the callback would not fire.
        found_interfaces(iterator_);
        platform::dispatch::RunLoop::current().run();
    } else {
        devreg::io_iterator_t existing = devreg::IO_OBJECT_NULL;
        if (devreg::IOReturn kr =
                devreg::IOServiceGetMatchingServices(devreg::kIOMasterPortDefault, matching, &existing);
            kr != devreg::kIOReturnSuccess)
            print(platform::format("IOServiceGetMatchingServices failed: 0x%x\n", static_cast<unsigned>(kr)));
        found_interfaces(existing);
        // This iterator belongs to the branch and is released here, while iterator_ stays in use
        // by the notification for as long as the run loop runs.
        if (existing) devreg::IOObjectRelease(existing);
    }
    // With -x but not -p the process waits here after handling the interfaces, so that the handler
    // set by registerLaunchEvents gets to run and end it.
    if (settings_.launchEvents) platform::dispatch::RunLoop::main().run();
    return result;
}

}  // namespace sys
