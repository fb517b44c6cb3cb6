// What callrelayd's voicemail service answers the phone app's client, any
// dictionary: as the reply to a count and to a fetch, and as a push on the
// connection, through TPHVoicemailDbProxy against a service of this process
// in a folder of the fuzzer's own. A record that comes back is marked read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;

struct Service {
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz.vmdb");
    std::shared_ptr<ipc::Listener> listener;
    std::mutex mutex;
    Value answer;  // what every request gets, and the push after it

    Service() {
        listener = ipc::Listener::create(apps::kTPHVoicemailServiceName, queue);
        if (!listener) abort();
        listener->setEventHandler([this](const ipc::ListenerEvent &e) {
            auto peer = e.peer;
            if (!peer) return;
            std::weak_ptr<ipc::Connection> weak = peer;
            peer->setEventHandler([this, weak](const Value &message) {
                auto c = weak.lock();
                if (!c || ipc::isErrorEvent(message)) return;
                Value given;
                {
                    std::lock_guard lock(mutex);
                    given = answer;
                }
                Value reply = ipc::createReply(message);
                if (!reply.isNull()) {
                    if (const auto *entries = given.asDictionary())
                        for (const auto &[k, v] : *entries) reply.set(k, v);
                    c->send(reply);
                }
                c->send(given);
            });
            peer->activate();
        });
        listener->activate();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Service *service = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("voicemail-db-proxy-fuzz");
        const std::string runtime = folder.path() + "/run";
        std::filesystem::create_directories(runtime);
        setenv("CORVEL_RUNTIME_DIR", runtime.c_str(), 1);
        // No broker: the daemon's start notice is never heard here.
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        apps::TPHVoicemailDbProxy::setReplyBound(std::chrono::milliseconds(500));
        return new Service;
    }();
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    {
        std::lock_guard lock(service->mutex);
        service->answer = *v;
    }
    auto proxy = apps::TPHVoicemailDbProxy::sharedInstance();
    (void)proxy->count();
    auto record = proxy->getNth(uint32_t(size));
    if (!record) abort();
    (void)record->description();
    (void)apps::TPHVoicemailDisplayName(*record, "unknown");
    proxy->markAsRead(*record);
    // The pushes' re-posts run on the main queue.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(1));
    return 0;
}
