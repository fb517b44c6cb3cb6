// corvel-devregctl: drives the simulated hardware of corvel-devregd from a
// shell or a test, and shows what the registry holds.
//
//   corvel-devregctl sleep [--force] [--timeout SECONDS]
//   corvel-devregctl wake
//   corvel-devregctl battery [--level N] [--max N] [--charging yes|no] [--external yes|no]
//   corvel-devregctl secure-element [--fault OPERATION --status N [--error N]] [--clear OPERATION]
//                    [--refuse-sessions yes|no] [--unstable yes|no] [--write-count N] [--write-limit N]
//                    [--boot-history N]
//   corvel-devregctl bluetooth-hci [--chip CHIP] [--answering yes|no] [--fail OPCODE]... [--clear]
//                    (the controller on the HCI transport; prints its record)
//   corvel-devregctl storage SELECTOR INDEX FILE   (the flash controller's list, from the file's bytes)
//   corvel-devregctl storage characteristics CHIP-ID MANUFACTURER-ID NUM-BUS
//   corvel-devregctl thermal LEVEL      (the device's thermal level, posted)
//   corvel-devregctl button power|home|USAGE [down|up|press]
//                    (a consumer-page button; press is down then up; prints
//                    "delivered N", the processes that heard it)
//   corvel-devregctl assertions
//   corvel-devregctl reboots
//   corvel-devregctl show PATH          (an entry by path, "IODeviceTree:/options")
//   corvel-devregctl match CLASS        (every entry of the class)
//
// Exit status: 0 done, 1 refused or failed (the reason on standard error),
// 2 usage.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/thermal.h"
#include "platform/paths/paths.h"

namespace {

using namespace platform;
using namespace platform::devreg;

int usage() {
    std::fputs(
        "usage: corvel-devregctl sleep [--force] [--timeout SECONDS]\n"
        "       corvel-devregctl wake\n"
        "       corvel-devregctl battery [--level N] [--max N] [--charging yes|no] [--external yes|no]\n"
        "       corvel-devregctl secure-element [--fault OPERATION --status N [--error N]] [--clear OPERATION]\n"
        "                        [--refuse-sessions yes|no] [--unstable yes|no] [--write-count N] [--write-limit N]\n"
        "                        [--boot-history N]\n"
        "       corvel-devregctl bluetooth-hci [--chip CHIP] [--answering yes|no] [--fail OPCODE]... [--clear]\n"
        "       corvel-devregctl storage SELECTOR INDEX FILE\n"
        "       corvel-devregctl storage characteristics CHIP-ID MANUFACTURER-ID NUM-BUS\n"
        "       corvel-devregctl thermal LEVEL\n"
        "       corvel-devregctl button power|home|USAGE [down|up|press]\n"
        "       corvel-devregctl assertions | reboots\n"
        "       corvel-devregctl show PATH | match CLASS\n",
        stderr);
    return 2;
}

// Turns a control reply into an exit status. A reply without a status, or with one that is no
// integer, counts as kIOReturnNotResponding, so silence is never taken for success. What else the
// reply holds goes to standard output on success and to standard error on failure.
int report(const Value &reply, const char *what) {
    const Value *status = reply.get("status");
    auto code = static_cast<IOReturn>(status ? status->intValue(kIOReturnNotResponding) : kIOReturnNotResponding);
    // A copy, as the status is taken out so that only the remaining details are printed; with none
    // left, nothing is.
    Value details = reply;
    details.remove("status");
    if (code != kIOReturnSuccess) {
        std::fprintf(stderr, "corvel-devregctl: %s: %s (0x%08x)\n", what, ioReturnName(code),
                     static_cast<unsigned>(code));
        if (!details.empty()) std::fprintf(stderr, "%s\n", details.description().c_str());
        return 1;
    }
    if (!details.empty()) std::printf("%s\n", details.description().c_str());
    return 0;
}

// The result has three states, and callers use it both as a check and as a value: yesNo("no")
// holds false but still tests true as an optional. An empty result means the text was neither, and
// "Yes" with a capital is such a text.
std::optional<bool> yesNo(const std::string &text) {
    if (text == "yes" || text == "true" || text == "1") return true;
    if (text == "no" || text == "false" || text == "0") return false;
    return std::nullopt;
}

// Sets no bounds of its own; a caller that narrows the number has to check the range first.
std::optional<int64_t> number(const std::string &text) { return platform::parseInteger(text); }

// Borrows the entry: the caller still owns it and releases it afterwards. The buffers and the id
// start zeroed, so a lookup that fills nothing in prints as an empty name or id 0.
void printEntry(io_registry_entry_t entry) {
    io_name_t name{}, cls{};
    IORegistryEntryGetName(entry, name);
    IOObjectGetClass(entry, cls);
    uint64_t id = 0;
    IORegistryEntryGetRegistryEntryID(entry, &id);
    Value properties;
    IORegistryEntryCreateCFProperties(entry, &properties);
    std::printf("%s <class %s, id 0x%llx>\n%s\n", name, cls, static_cast<unsigned long long>(id),
                properties.description().c_str());
}

}  // namespace

int main(int argc, char **argv) {
    // The program's name is dropped but the command is kept, so args.size() counts the command:
    // "wake" alone is size 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string command = args[0];

    if (command == "sleep") {
        bool force = false;
        // Left empty when --timeout is absent, so that requestSleep can tell no time given from 0
        // seconds.
        std::optional<double> timeout;
        // --timeout as the last word fails the size test in its branch and drops through to usage.
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--force") force = true;
            else if (args[i] == "--timeout" && i + 1 < args.size()) {
                // A mistyped time is bad use, not a time-out of 0 seconds.
                timeout = platform::parseReal(args[++i]);
                if (!timeout) return usage();
            } else return usage();
        }
        return report(control::requestSleep(force, timeout), "sleep");
    }
    if (command == "wake" && args.size() == 1) return report(control::requestWake(), "wake");
    if (command == "battery") {
        // Only the fields named on the command line are set, and a later repeat of an option
        // replaces the earlier value.
        control::BatteryChange change;
        bool any = false;
        for (size_t i = 1; i + 1 < args.size() + 1; ++i) {
            // An option without its value is bad use: "battery --level" has size 2, so at i = 1
            // the test is 2 >= 2.
            if (i + 1 >= args.size()) return usage();
            const std::string &option = args[i], &value = args[++i];
            any = true;
            // Each test asks for the option and a value that parses, so "--level x" matches no
            // branch and ends in usage before anything is sent.
            if (option == "--level" && number(value)) change.level = number(value);
            else if (option == "--max" && number(value)) change.maxCapacity = number(value);
            else if (option == "--charging" && yesNo(value)) change.charging = yesNo(value);
            else if (option == "--external" && yesNo(value)) change.external = yesNo(value);
            else return usage();
        }
        io_service_t source = IO_OBJECT_NULL;
        // Without options no change is sent, and the command only prints the power source.
        if (any) {
            const Value reply = control::setBattery(change);
            const Value *status = reply.get("status");
            // The daemon refuses a state that is no battery; say which bounds hold.
            if (status && status->intValue() == kIOReturnBadArgument) {
                // Looked up only to name the present maximum in the message; 100 stands in when
                // there is no source or no such property.
                source = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kIOPMPowerSourceClass));
                int64_t max = source ? IORegistryEntryCreateCFProperty(source, "MaxCapacity").intValue(100) : 100;
                // A valid maximum in the same request is the one its level is held to. With
                // "--level 80 --max 50" the message gives 50 as the upper bound, not the maximum
                // in the registry.
                if (change.maxCapacity && *change.maxCapacity >= 1 && *change.maxCapacity <= 100000)
                    max = *change.maxCapacity;
                if (source) IOObjectRelease(source);
                std::fprintf(stderr,
                             "corvel-devregctl: battery: the level is 0 to the maximum capacity (%lld), the maximum "
                             "1 to 100000, and a battery charges only on external power\n",
                             static_cast<long long>(max));
                // Exits 2, as values out of bounds are bad use; other refusals go through report()
                // and exit 1.
                return 2;
            }
            int code = report(reply, "battery");
            if (code != 0) return code;
        }
        // Fetched after the change, so the print reads the registry as it stands then. The handle
        // belongs to this function and is released below.
        source = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kIOPMPowerSourceClass));
        if (!source) {
            std::fputs("corvel-devregctl: battery: no power source\n", stderr);
            return 1;
        }
        printEntry(source);
        IOObjectRelease(source);
        return 0;
    }
    // The command plus whole option and value pairs makes an odd count of at least 3. No options,
    // or one lacking its value, falls through to the usage at the end.
    if (command == "secure-element" && args.size() >= 3 && args.size() % 2 == 1) {
        Value::Dictionary change;
        // Steps by pairs: with "secure-element --fault X --status 5" the size is 5 and i takes the
        // values 1 and 3. A repeated option overwrites its key, so the last one counts.
        for (size_t i = 1; i + 1 < args.size(); i += 2) {
            const std::string &option = args[i], &value = args[i + 1];
            // substr(2) drops the dashes, so "--fault" becomes the key "fault". Options with a
            // dash inside the name cannot be cut this way and have their keys spelled out below.
            if (option == "--fault" || option == "--clear") change[option.substr(2)] = Value(value);
            else if ((option == "--status" || option == "--error") && number(value)) change[option.substr(2)] = Value(*number(value));
            else if (option == "--refuse-sessions" && yesNo(value)) change["refuseSessions"] = Value(*yesNo(value));
            else if (option == "--unstable" && yesNo(value)) change["unstable"] = Value(*yesNo(value));
            else if (option == "--write-count" && number(value)) change["writeCount"] = Value(*number(value));
            else if (option == "--write-limit" && number(value)) change["writeLimit"] = Value(*number(value));
            else if (option == "--boot-history" && number(value))
                change["bootHistory"] = Value(Value::Array{Value(*number(value))});
            else return usage();
        }
        return report(control::setSecureElement(change), "secure-element");
    }
    // The size is not tested, because the command alone is valid: it sends an empty change and
    // prints the record from the reply.
    if (command == "bluetooth-hci") {
        Value::Dictionary change;
        Value::Array failing;
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string &option = args[i];
            // The one option here without a value, so it is handled before the check that a value
            // follows.
            if (option == "--clear") {
                change["clear"] = Value(true);
                continue;
            }
            if (i + 1 >= args.size()) return usage();
            const std::string &value = args[++i];
            // Tried on every value, though only --fail uses it; for the other options an empty
            // result does not matter. The bounds keep an opcode within 16 bits.
            const auto opcode = platform::parseUnsignedPrefixed(value, 0, 0xFFFF);
            if (option == "--chip") change["chip"] = Value(value);
            else if (option == "--answering" && yesNo(value)) change["answering"] = Value(*yesNo(value));
            else if (option == "--fail" && opcode) failing.emplace_back(*opcode);
            else return usage();
        }
        // Repeated --fail options add up in one list, so "--fail 1 --fail 2" sends both. Without
        // any, the key is left out and no empty list is sent.
        if (!failing.empty()) change["failing"] = Value(std::move(failing));
        return report(control::bluetoothHci(change), "bluetooth-hci");
    }
    // The word count separates the two storage forms. "storage characteristics" with one value
    // missing has size 4, reaches the next branch, and is refused there because "characteristics"
    // is no number.
    if (command == "storage" && args.size() == 5 && args[1] == "characteristics") {
        auto buses = number(args[4]);
        if (!buses) return usage();
        // The two ids are sent as the text given; only the bus count has to be a number.
        return report(control::setStorageCharacteristics({{"chip-id", Value(args[2])},
                                                          {"manufacturer-id", Value(args[3])},
                                                          {"num-bus", Value(*buses)}}),
                      "storage");
    }
    if (command == "storage" && args.size() == 4) {
        auto selector = number(args[1]), index = number(args[2]);
        // Has to come before the casts to uint32_t below, which would wrap silently: a selector of
        // 4294967296 would become 0.
        if (!selector || !index || *selector < 0 || *selector > UINT32_MAX || *index < 0 || *index > 255) return usage();
        const auto bytes = paths::readFileWhole(args[3]);
        if (!bytes) {
            std::fprintf(stderr, "corvel-devregctl: storage: cannot read %s: %s\n", args[3].c_str(),
                         std::strerror(errno));
            return 1;
        }
        // The file's bytes are passed on as they are, with no parsing or length check here.
        const Bytes data(bytes->begin(), bytes->end());
        return report(control::setStorageList(uint32_t(*selector), uint32_t(*index), data), "storage");
    }
    if (command == "thermal" && args.size() == 2) {
        auto level = number(args[1]);
        // Only negative levels are refused here; no upper bound is applied.
        if (!level || *level < 0) return usage();
        if (!setThermalLevel(*level)) {
            std::fputs("corvel-devregctl: thermal: the notification service cannot be reached\n", stderr);
            return 1;
        }
        return 0;
    }
    if (command == "button" && (args.size() == 2 || args.size() == 3)) {
        constexpr uint32_t kConsumerPage = 12;
        // Page 12 is the HID consumer page. A plain number works as well as a name: 48 is 0x30,
        // the same usage as "power", and 64 is 0x40, the same as "home".
        std::optional<int64_t> usageNumber = args[1] == "power" ? 0x30 : args[1] == "home" ? 0x40 : number(args[1]);
        const std::string action = args.size() == 3 ? args[2] : "press";
        if (!usageNumber || *usageNumber < 0 || *usageNumber > 0xFFFF) return usage();
        // Checked before the first event goes out, so a misspelt action presses nothing.
        if (action != "down" && action != "up" && action != "press") return usage();
        const auto u = static_cast<uint32_t>(*usageNumber);
        // True sends the button down, false sends it up. "down" and "press" both start with a
        // down; "up" sends only the release.
        Value reply = control::pressButton(kConsumerPage, u, action != "up");
        // The release follows only a down that succeeded. Its reply replaces the first one only
        // when it failed, so a good press prints the count from the down event, while a failed
        // release is still reported.
        if (action == "press" && reply.get("status") && reply.get("status")->intValue(-1) == kIOReturnSuccess) {
            Value up = control::pressButton(kConsumerPage, u, false);
            if (!up.get("status") || up.get("status")->intValue(-1) != kIOReturnSuccess) reply = up;
        }
        // The count is copied out before remove(), since the pointer refers into reply. Removing
        // the key keeps report() from printing it among the details; it gets its own line below,
        // and only on success.
        const Value *delivered = reply.get("delivered");
        const uint64_t count = delivered ? delivered->uintValue() : 0;
        reply.remove("delivered");
        if (int status = report(reply, "button"); status != 0) return status;
        std::printf("delivered %llu\n", static_cast<unsigned long long>(count));
        return 0;
    }
    if (command == "assertions" && args.size() == 1) return report(control::copyAssertions(), "assertions");
    if (command == "reboots" && args.size() == 1) return report(control::copyRebootRequests(), "reboots");
    if (command == "show" && args.size() == 2) {
        // The entry returned is owned here, so it is released once printed; a null handle means
        // the path led nowhere.
        io_registry_entry_t entry = IORegistryEntryFromPath(kIOMasterPortDefault, args[1]);
        if (!entry) {
            std::fprintf(stderr, "corvel-devregctl: show: no entry at %s\n", args[1].c_str());
            return 1;
        }
        printEntry(entry);
        IOObjectRelease(entry);
        return 0;
    }
    if (command == "match" && args.size() == 2) {
        io_iterator_t iterator = IO_OBJECT_NULL;
        IOReturn status = IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(args[1]), &iterator);
        if (status != kIOReturnSuccess) {
            std::fprintf(stderr, "corvel-devregctl: match: %s\n", ioReturnName(status));
            return 1;
        }
        // A null handle ends the loop. Each entry is released right after it is printed, and the
        // iterator once all are done. An iterator that yields nothing prints nothing and the
        // command exits 0.
        while (io_object_t entry = IOIteratorNext(iterator)) {
            printEntry(entry);
            IOObjectRelease(entry);
        }
        IOObjectRelease(iterator);
        return 0;
    }
    // Reached by an unknown command and also by a known one with the wrong number of words, since
    // the conditions above test both.
    return usage();
}
