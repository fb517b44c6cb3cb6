#pragma once
// netiftool: gives every network interface of the device registry a network
// service in the network configuration, ranked from its controller's flags
// and in every network set. It handles the interfaces present and ends, or
// with -p keeps handling those that appear; with -x it takes the registry's
// matching launch event that started it and ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/sysconfig/network_configuration.h"

namespace sys {

inline constexpr const char *kNetiftoolLaunchEventStream = "com.ovrin.devreg.matching";
// Bit 29 of a controller's "NetworkInterfaceFlags": never the primary service.
inline constexpr uint32_t kNetworkInterfaceNeverPrimaryFlag = 1u << 29;

struct NetiftoolSettings {
    std::vector<std::string> interfaces;   // by "BSD Name"; empty: all
    std::vector<std::string> controllers;  // by class; empty: all
    bool persist = false;                  // -p
    bool launchEvents = false;             // -x
    bool syslog = false;                   // -s
};

class Netiftool {
  public:
    // Where each message line goes: standard output, or the system log at
    // priority 1 once -s was read (tests collect them).
    using Output = std::function<void(const std::string &line)>;
    explicit Netiftool(Output output = {});

    // Reads the arguments left to right; false (after the usage text) for a
    // plain argument before -i or -c.
    bool parseArguments(const std::vector<std::string> &arguments);
    const NetiftoolSettings &settings() const { return settings_; }

    // The whole run after the arguments: 0, or -1 when the configuration
    // cannot be opened or the notification port made. With -p it runs the
    // current run loop and does not return.
    int run();
    // Takes the registry's matching launch events on the main queue: the
    // first one is printed and ends the process with status 0.
    void registerLaunchEvents();
    // Handles every interface of the iterator.
    void found_interfaces(platform::devreg::io_iterator_t iterator);

    // The rank of a controller's "NetworkInterfaceFlags".
    static platform::sysconfig::SCNetworkServicePrimaryRank rankForFlags(const platform::Value &flags);

  private:
    void print(const std::string &line);
    void usage();
    // Makes sure the interface has its service, ranked, in every set; the status.
    int configure(const platform::sysconfig::SCNetworkInterfaceRef &interface,
                  platform::sysconfig::SCNetworkServicePrimaryRank rank);

    Output output_;
    NetiftoolSettings settings_;
    std::shared_ptr<platform::sysconfig::Preferences> prefs_;
    platform::devreg::IONotificationPortRef port_;
    platform::devreg::io_iterator_t iterator_ = platform::devreg::IO_OBJECT_NULL;
};

}  // namespace sys
