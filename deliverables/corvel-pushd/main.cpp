// corvel-pushd: the push service. Connections claim a named port, enable
// topics and ask for tokens; `corvel-pushd send <topic> [key=value ...]`
// plays the push server and sends a message on the topic.

#include <cstdio>

#include "platform/launch/daemon_frame.h"
#include "platform/push/push.h"
#include "platform/push/push_service.h"

// Without a verb this serves push connections until it is stopped; with send it is a client that
// builds a message from its words, sends it and exits. The send status is 2 for a malformed word,
// 1 when sending fails and 0 once the returned count is printed.
int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-pushd");
    frame.addVerb("send", "<topic> [key=value ...]", 1, 64, [](const auto &arguments) {
        platform::Value::Dictionary userInfo;
        for (size_t i = 1; i < arguments.size(); ++i) {
            size_t eq = arguments[i].find('=');
            // An empty key is refused but an empty value is not. Only the first '=' splits, so
            // "url=a=b" sets "url" to "a=b".
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "corvel-pushd: %s is not key=value\n", arguments[i].c_str());
                return 2;
            }
            // Values stay text, so "badge=3" carries the string "3"; a repeated key keeps its last
            // value.
            userInfo[arguments[i].substr(0, eq)] = platform::Value(arguments[i].substr(eq + 1));
        }
        platform::Error error;
        auto delivered = platform::push::sendMessage(arguments[0], userInfo, &error);
        // This tests for a result, not its size: a count of 0 still prints and exits 0.
        if (!delivered) {
            std::fprintf(stderr, "corvel-pushd: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        std::printf("delivered %lld\n", static_cast<long long>(*delivered));
        return 0;
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(platform::push::kPushServiceName, "com.ovrin.corvel-pushd.listener", error);
        auto service = listener ? platform::push::PushService::create(listener->listener()) : nullptr;
        if (!service) return false;
        // Activated only after the service has been created on it, so a failed start returns
        // before this.
        listener->activate();
        daemon.log().notice("Serving push connections");
        daemon.atStop([service] { service->cancel(); });
        return true;
    });
}
