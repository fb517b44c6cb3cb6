// corvel-telephonyd: the telephony service. It keeps the calls of this
// device and of the paired phone, which corvel-telephonyctl plays, answers
// the clients' call centres and tells all of them of every change. It
// records the civic information clients set and the messages of its LASD
// port "com.ovrin.Telvane.lasd". Each start is told to the clients that
// follow the telephony daemon's restarts (platform/telephony/registration.h).

#include "platform/ipc/connection.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/telephony/call_service.h"
#include "platform/telephony/registration.h"
#include "platform/value/plist.h"

int main(int argc, char **argv) {
    namespace telephony = platform::telephony;
    platform::launch::DaemonFrame frame("corvel-telephonyd");
    frame.setLogHandle("com.ovrin.telephony", "Calls");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto service = std::make_shared<telephony::CallService>();
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-telephonyd.service");
        // Only which change this is: anyone may post the name, so clients
        // ask for the calls and the change's names themselves.
        auto announce = [service] {
            platform::Value change = platform::Value::dictionary();
            change.set("Generation", service->generation());
            change.set("Instance", *service->snapshot().get("Instance"));
            platform::Error postError;
            if (!platform::notify::DistributedCenter::defaultCenter().post(telephony::kCallsChangedNotification,
                                                                            change, &postError))
                platform::log::Handle("com.ovrin.telephony", "Calls")
                    .error("Cannot announce the calls: %@", postError.description());
        };
        // The LASD port: one-way binary property lists, recorded.
        const bool lasdPort = daemon.serveRequests(
            telephony::kLasdMessagePort, queue,
            [service](const std::shared_ptr<platform::ipc::Connection> &, const platform::Value &message) {
                const platform::Value *id = message.get("msgid");
                const platform::Value *data = message.get("data");
                if (!id || !id->isInt() || id->intValue() != 0 || !data || !data->isData()) return;
                auto plist = platform::plist::parse(*data->asData());
                if (plist && plist->isDictionary()) service->recordLasdMessage(*plist);
            },
            error);
        if (!lasdPort) return false;
        if (!daemon.serveRequests(
            telephony::kTelephonyServiceName, queue,
            [service, announce](const std::shared_ptr<platform::ipc::Connection> &peer,
                                const platform::Value &message) {
                telephony::CallPeerRights rights{peer->hasEntitlement(telephony::kClientEntitlement),
                                                 peer->hasEntitlement(telephony::kControlEntitlement)};
                std::vector<std::string> posted;
                platform::Value answer = service->handle(message, rights, &posted);
                if (!posted.empty()) announce();
                std::vector<std::string> reaped;
                if (service->reapEnded(&reaped)) announce();
                platform::Value reply = platform::ipc::createReply(message);
                if (reply.isNull()) return;
                for (auto &[key, value] : *answer.asDictionary()) reply.set(key, value);
                peer->send(reply);
            },
            error))
            return false;
        platform::notify::post(telephony::kTelephonyRestartedName);
        return true;
    });
}
