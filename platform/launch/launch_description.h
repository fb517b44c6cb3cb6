#pragma once
// Launch descriptions, namespace platform::launch: one property list per
// deliverable in the folder paths::resolve(kLaunchDescriptionFolder), read by
// the service launcher (corvel-launchd). A dictionary:
//
//   Label             string, unique among the descriptions (required)
//   Program           absolute path of the executable (required)
//   ProgramArguments  array of strings, argv[0] first (default: [Program])
//   Services          dictionary: service name → true; the launcher listens
//                     on each and starts the program at the first connection
//   LaunchEvents      array of named-notification names; a post of one
//                     starts the program, which hears it on its launch
//                     event stream (event_stream.h). Or a dictionary:
//                     stream → {event name → {"Notification": name}}, for
//                     the streams event_stream.h lists: a post of the
//                     notification starts the program, which hears the
//                     event by its name on that stream. A stream served
//                     by a provider bundle of the event agent
//                     (event_provider.h) maps event names to descriptor
//                     dictionaries the provider reads; a fire or a true
//                     state of one starts the program, which hears the
//                     events on provider_events.h
//   RunAtLoad         boolean: start the program as soon as the launcher
//                     starts, without waiting for a client (default false)
//   KeepAlive         boolean: start the program again whenever it exits
//                     (default false)
//   BootCheck         boolean, with RunAtLoad: a check the boot runs to its
//                     end before the rest of the system starts (the erase
//                     left unfinished, the data volume's protection); see
//                     launcher.h (default false)
//   Sandboxed         boolean: the program runs in its data container; at
//                     each start the launcher, as the sandbox's kernel side,
//                     asks the container manager for it (platform/sandbox/
//                     upcall.h) and gives the program HOME and TMPDIR there;
//                     no start without it (default false)
//   IdleTimeOut       seconds (number): how long the program stays up with
//                     no keep-alive transaction open (default 20)
//   ThrottleInterval  seconds (number, above 0): a program that fails this
//                     soon after its start, or cannot be started, is not
//                     started again sooner (default 1)
//   Sockets           dictionary: socket name → {"SockPathName": a device
//                     path} for a Unix socket at that path ("SockType":
//                     "seqpacket" for a packet socket, else a stream), or
//                     {"SockServiceName": port, "SockFamily": "IPv4" or
//                     "IPv6"} for TCP on every address; the program checks
//                     them in by name (check_in.h, namedSocket), and starts
//                     at the first connection as with Services
//
// A file that does not parse or breaks these rules is logged and skipped.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::launch {

inline constexpr const char *kLaunchDescriptionFolder = "/etc/corvel/launch";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.launch";
enum ErrorCode : int64_t {
    kErrorInvalidDescription = 1,  // a description that breaks the rules above
    kErrorSocket = 2,              // a service socket could not be made or held
    kErrorSpawn = 3,               // the program could not be started
    kErrorNoSuchJob = 4,           // the launcher has no job of that label
    kErrorRefused = 5,             // the caller may not ask that of the launcher
    kErrorUnreachable = 6,         // the launcher did not answer
};

struct NamedSocket {
    std::string name;
    std::string path;  // a Unix socket's device path
    int family = 0;    // AF_UNIX, AF_INET or AF_INET6
    int port = 0;      // TCP
    bool seqpacket = false;  // a Unix socket of packets, not a stream
};

// One event of a named stream, and the notification that raises it.
struct StreamLaunchEvent {
    std::string stream;
    std::string name;
    std::string notification;
};

// One event of a provider's stream, with the descriptor its provider is given.
struct ProviderLaunchEvent {
    std::string stream;
    std::string name;
    Value descriptor;
};

// The named notification whose post makes the launcher start the program of
// a label for its provider events (the event agent posts it for a true
// state): a post while the program runs starts it again once it ends.
std::string providerLaunchEventName(const std::string &label);
// The event agent's post for a fire it keeps until the program listens: it
// starts a program that is not running; one that runs hears the fire when it
// checks in. Once a program of the label has ended, the launcher posts
// providerEndedEventName, and the agent posts the fire's name again if the
// fire is still kept, so a program that ended before it checked in is
// started again for it.
std::string providerFireEventName(const std::string &label);
std::string providerEndedEventName(const std::string &label);

struct LaunchDescription {
    std::string label;
    std::string program;
    std::vector<std::string> programArguments;
    std::vector<std::string> services;
    std::vector<std::string> launchEvents;
    std::vector<StreamLaunchEvent> streamEvents;
    std::vector<ProviderLaunchEvent> providerEvents;
    bool hasLaunchEvents() const { return !launchEvents.empty() || !streamEvents.empty() || !providerEvents.empty(); }
    std::vector<NamedSocket> sockets;
    bool runAtLoad = false;
    bool keepAlive = false;
    bool bootCheck = false;
    bool sandboxed = false;
    std::chrono::milliseconds idleTimeOut{20000};
    std::chrono::milliseconds throttleInterval{1000};
    // Of submitted jobs only (job_control.h, submitJob): variables set over
    // the launcher's own, the account the job is for, and whether the job
    // is forgotten once its one run ends.
    std::map<std::string, std::string> environment;
    std::string userName;
    bool launchOnlyOnce = false;

    std::string description() const;
};

// Empty, with error, when the value breaks the rules.
std::optional<LaunchDescription> launchDescriptionFromValue(const Value &value, Error *error = nullptr);
// Every valid description in the folder (*.plist, by file name), labels unique.
std::vector<LaunchDescription> loadLaunchDescriptions(const std::string &folder);

}  // namespace platform::launch
