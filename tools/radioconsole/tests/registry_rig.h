#pragma once
// A device registry in the test process with the Bluetooth controller on
// its HCI transport, and the console's output captured per line.

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/server/machine.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/power_lines.h"
#include "tools/radioconsole/transport.h"

namespace radioconsole_test {

struct Output {
    int status;
    std::string out, err;
};

inline Output run(const std::string &line, std::string *capture = nullptr) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = tools::execute_line(line, capture);
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

inline std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline platform::Value treeNode(const char *name, platform::Value::Dictionary properties) {
    using platform::Value;
    return Value(Value::Dictionary{{"Name", Value(name)}, {"Properties", Value(std::move(properties))}});
}

// Writes the machine description (the default's nodes plus these, and the
// controller when hci is not null) and starts the registry.
inline std::shared_ptr<platform::devreg::server::Daemon> startRegistry(const corvel::testing::TempRoot &root,
                                                                       platform::Value::Array nodes,
                                                                       const platform::Value *hci) {
    using platform::Value;
    namespace srv = platform::devreg::server;
    EXPECT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{selfPath(),
                {{platform::devreg::kModifyEntitlement, Value(true)}, {platform::devreg::kControlEntitlement, Value(true)}}}}));
    const std::string path = platform::paths::resolve(srv::kMachineDescriptionFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const Value fallback = srv::defaultMachineDescription();
    Value::Dictionary machine = fallback.asDictionary() ? *fallback.asDictionary() : Value::Dictionary{};
    Value::Array tree = machine["DeviceTree"].asArray() ? *machine["DeviceTree"].asArray() : Value::Array{};
    for (Value &node : nodes) tree.push_back(std::move(node));
    machine["DeviceTree"] = Value(std::move(tree));
    if (hci) {
        Value::Dictionary devices = machine["Devices"].asDictionary() ? *machine["Devices"].asDictionary() : Value::Dictionary{};
        devices["BluetoothHci"] = *hci;
        machine["Devices"] = Value(std::move(devices));
    }
    EXPECT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(machine)), platform::plist::Format::Xml));
    platform::Error error;
    auto daemon = srv::Daemon::create({}, &error);
    EXPECT_TRUE(daemon) << error.description();
    return daemon;
}

// Forgets everything the console remembers between cases.
inline void resetConsole() {
    tools::TransportRecord &record = tools::transport();
    if (record.open && record.ops.close) record.ops.close(record.descriptor);
    tools::reset_transport();
    tools::reset_ovrinbt();
    tools::reset_power_lines();
    tools::reset_device_identity();
}

// The packets the registry's controller saw, each with its type byte.
inline std::vector<platform::Bytes> registryPackets() {
    std::vector<platform::Bytes> packets;
    const platform::Value record = platform::devreg::control::bluetoothHci();
    if (const platform::Value *list = record.get("packets"); list && list->asArray())
        for (const platform::Value &p : *list->asArray())
            if (p.asData()) packets.push_back(*p.asData());
    return packets;
}

}  // namespace radioconsole_test
