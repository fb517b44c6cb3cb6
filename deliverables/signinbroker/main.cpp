// signinbroker: the per-user account authentication agent. The launcher
// starts it on demand for its two services and again at the relaunch time it
// keeps current.
//
//   signinbroker [--authentication|-a] [--checkpassword|-c]
//                [--authServiceName|-s name] [--leaks|-l]
//                [--prefsFile|-f domain] [--noprefsfile|-F] [key=value …]
//
// key=value words are stored as global settings. Its own usage and status
// (-1 on a bad option) are kept rather than the daemon frame's, as the
// programs that start it expect them.

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/check_loop.h"
#include "accounts/agent/ipc_services.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/push_agent.h"
#include "accounts/agent/token_lookup.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/launch/check_in.h"
#include "platform/prefs/prefs.h"

namespace {

using namespace accounts;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;

// Seconds before the account-check loop first looks, leaving the start's own
// work to finish; "accountCheckStartDelay" in the agent's settings may say
// otherwise.
double accountCheckStartDelay() {
    const Value v = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, "accountCheckStartDelay");
    return v.isNumber() ? std::clamp(v.realValue(), 0.0, 3600.0) : 10;
}

// Ends the process after the database is written; other threads may still
// run, so no static state is torn down.
[[noreturn]] void exitNow() {
    __OvrinIDDBFlush();
    std::fflush(nullptr);
    std::_Exit(0);
}

using Dispatch = std::function<std::optional<Value>(const Value &, const AgentClient &, AfterReply *)>;

void serveConnection(const std::shared_ptr<ipc::Connection> &peer, Dispatch dispatch) {
    const pid_t pid = peer->peer().pid();
    auto queue = Queue::createSerial("client " + std::to_string(pid));
    peer->setTargetQueue(queue);
    std::weak_ptr<ipc::Connection> weak = peer;
    peer->setEventHandler([weak, pid, dispatch](const Value &message) {
        auto connection = weak.lock();
        if (!connection || ipc::isErrorEvent(message) || !message.isDictionary()) return;
        AgentClient client{pid,
                           [weak](std::string_view entitlement) {
                               auto c = weak.lock();
                               return c && c->hasEntitlement(entitlement);
                           },
                           [weak] {
                               auto c = weak.lock();
                               return c && c->mayLogRefusal();
                           }};
        AfterReply after = AfterReply::kNothing;
        std::optional<Value> reply = dispatch(message, client, &after);
        if (reply) connection->send(*reply);
        if (after == AfterReply::kExitNow) {
            // The relaunch request runs on the main queue: let it go first.
            Queue::main()->sync([] {});
            exitNow();
        }
        if (after == AfterReply::kExitSoon) {
            Queue::main()->after(std::chrono::milliseconds(100), [] {
                OVRINID_LOG(5, "Shutting down server after receiving kOvrinIDAuthenticationStatusTerminateServerKey request.");
                exitNow();
            });
        }
    });
    peer->activate();
}

std::shared_ptr<platform::launch::ServiceListener> startAuthenticationService(const std::string &name) {
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(name, Queue::main(), &error);
    if (!listener) {
        __OvrinIDLogHandle().error("Cannot serve %s: %s\n", name, error.localizedDescription());
        return nullptr;
    }
    listener->setEventHandler([](const ipc::ListenerEvent &event) {
        if (event.peer) {
            serveConnection(event.peer, [](const Value &m, const AgentClient &c, AfterReply *a) {
                return handleAuthenticationNBXMessage(m, c, a);
            });
            return;
        }
        if (!(event.error == ipc::kErrorTerminationImminent)) scheduleNextLaunchFromAccounts();
        __OvrinIDDBFlush();
    });
    listener->activate();
    return listener;
}

std::shared_ptr<platform::launch::ServiceListener> startPasswordCheckService(const std::string &name) {
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(name, Queue::main(), &error);
    if (!listener) {
        __OvrinIDLogHandle().error("Cannot serve %s: %s\n", name, error.localizedDescription());
        return nullptr;
    }
    listener->setEventHandler([](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        serveConnection(event.peer, [](const Value &m, const AgentClient &c, AfterReply *) {
            return handlePasswordCheckNBXMessage(m, c);
        });
    });
    listener->activate();
    return listener;
}

}  // namespace

int main(int argc, char **argv) {
    __OvrinIDOpenLog();
    __OvrinIDLogHandle().notice("Started\n");
    ::signal(SIGPIPE, SIG_IGN);

    bool checkPassword = false, authentication = false, leaks = false, noPrefsFile = false;
    std::string serviceName = kAuthenticationServiceName;
    std::optional<std::string> prefsDomain;
    static const option kOptions[] = {
        {"checkpassword", no_argument, nullptr, 'c'},  {"authentication", no_argument, nullptr, 'a'},
        {"authServiceName", required_argument, nullptr, 's'}, {"leaks", no_argument, nullptr, 'l'},
        {"prefsFile", required_argument, nullptr, 'f'}, {"noprefsfile", no_argument, nullptr, 'F'},
        {nullptr, 0, nullptr, 0},
    };
    for (int ch; (ch = ::getopt_long(argc, argv, "cas:lf:F", kOptions, nullptr)) != -1;) {
        switch (ch) {
        case 'c': checkPassword = true; break;
        case 'a': authentication = true; break;
        case 's': serviceName = optarg; break;
        case 'l': leaks = true; break;
        case 'f': prefsDomain = optarg; break;
        case 'F': noPrefsFile = true; break;
        default:
            OVRINID_LOG(3, ("Got an unexpected argument; ch = " + std::to_string(ch) + " index=" + std::to_string(optind)).c_str());
            std::fprintf(stderr, "%s : [ --checkpassword ] [ --authentication ]\n", argc > 0 ? argv[0] : "unknown");
            return -1;
        }
    }
    // The database is a preference domain: the file named must be one.
    if (prefsDomain && !__OvrinIDDBSetDomain(*prefsDomain)) {
        OVRINID_LOG(3, ("--prefsFile names no preference domain: " + *prefsDomain).c_str());
        std::fprintf(stderr, "%s : [ --checkpassword ] [ --authentication ]\n", argv[0]);
        return -1;
    }
    __OvrinIDDBSetPersistent(!noPrefsFile);
    __OvrinIDSetPersistentKeys(!noPrefsFile);
    const int left = argc - optind;
    for (int i = optind; i < argc; ++i) {
        const std::string word = argv[i];
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        __OvrinIDDBSetMetaInfoValue(std::nullopt, word.substr(0, equals), Value(word.substr(equals + 1)));
    }
    platform::dispatch::handleStopSignals([](int) {
        __OvrinIDDBFlush();
        platform::dispatch::RunLoop::main().stop();
    });

    std::vector<std::shared_ptr<platform::launch::ServiceListener>> listeners;
    if (authentication || (!checkPassword && left <= 1)) {
        scheduleNextLaunch(Value::Date{platform::dispatch::currentDateSinceReferenceDate() + 30}, true);
        startAccountCheckLoop(accountCheckStartDelay());
        if (auto l = startAuthenticationService(serviceName)) listeners.push_back(l);
    }
    if (checkPassword) {
        if (auto l = startPasswordCheckService(kPasswordCheckServiceName)) listeners.push_back(l);
    }
    if (__OvrinIDPushAgentEnabled()) __OvrinIDStartPushAgent();
    if (leaks) {
        NameList names;
        if (__OvrinIDDBCopyOvrinIDs(&names, nullptr))
            for (const std::string &name : names)
                __OvrinIDDBSetAccountValue(name, std::string("ForceValidation"), Value(true), true);
        startAccountCheckLoop(0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // On demand: the process ends once idle; the launcher starts it again.
    platform::launch::exitWhenIdle(std::chrono::seconds(20), [] { __OvrinIDDBFlush(); });
    __OvrinIDLogHandle().notice("Serving\n");
    platform::dispatch::RunLoop::main().run();
    for (auto &l : listeners) l->cancel();
    __OvrinIDDBFlush();
    return 0;
}
