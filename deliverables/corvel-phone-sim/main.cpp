// corvel-phone-sim: a simulated paired phone (platform/phonesim), driven
// through its control service (platform/phonesim/control.h).
//
//   corvel-phone-sim [--store DIR] [--device UUID] [--name NAME] [--build VERSION] [--version VERSION]
//                    [--control SERVICE] [--out-of-range] [--pair-automatically] [--pair-with-shown-code]
//                    [--commit-delay MS] [--sync-peer SERVICE]... [--sync-master-peer SERVICE]...
//
// With --pair-automatically, a phone that is not paired asks the wrist to
// advertise and pairs with the key it shows, once the relay can be reached
// and while the wrist has no paired phone, so a fresh system has a phone.
// With --pair-with-shown-code it asks nothing: while the wrist has no paired
// phone it waits for the wrist to advertise out of band by itself (the
// pairing guide does at its first screen) and pairs with that key, as a
// person's phone reads the code off the wrist's screen. A system with the
// guide uses this: the guide ends any advertising it did not begin.
// --commit-delay (default 5) is how long its store's writes may wait to
// share a commit; tests lengthen it to kill a phone before what it received
// is written. Each --sync-peer SERVICE plays the phone's side of that
// companion-sync service from the start (the wrist is its master store);
// each --sync-master-peer SERVICE does so as the master store.
//
//   corvel-phone-sim ctl [--control SERVICE] OP [KEY=VALUE ...]
//
// drives a running one by hand: one request of its control service
// (platform/phonesim/control.h), values read as numbers (digits past 64 bits,
// or with a leading zero, a plus or a space, stay text), true/false, hex:…
// for data, an XML property list for text that begins with "<"
// ('dict=<dict><key>ms</key><string>link</string></dict>'), or text; the
// reply is printed.

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <thread>

#include "platform/base/parse_number.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/appruntime/companion_wire.h"
#include "platform/launch/check_in.h"
#include "platform/phonesim/companion_extensions.h"
#include "platform/phonesim/control.h"
#include "platform/value/plist.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-phone-sim", "main");
    return h;
}

// Pairs a phone that is not paired with a wrist that has none.
void pairAutomatically(std::shared_ptr<phonesim::SimulatedPhone> phone) {
    std::thread([phone] {
        for (int attempt = 0; !phone->isPaired(); ++attempt) {
            if (attempt) std::this_thread::sleep_for(500ms);
            auto registry = pairing::TRPairedDeviceRegistry::create();
            if (registry->status() == pairing::TRStatusUnknown) continue;  // the relay is not up yet
            if (!registry->getPairedDevices().empty()) {
                logger().notice("The wrist has a phone already; not pairing");
                return;
            }
            std::promise<std::optional<Error>> begun;
            registry->beginOutOfBandPairingWithNameCompletion("00000SIM",
                                                              [&](const std::optional<Error> &e) { begun.set_value(e); });
            if (begun.get_future().get()) continue;
            auto key = registry->outOfBandKey();
            if (!key) {
                // The wrist has begun another way of pairing since, or ended this one.
                logger().notice("The wrist gave no out-of-band key; trying again");
                continue;
            }
            Error error;
            if (phone->pairWithOutOfBandKey(*key, 10s, &error)) {
                logger().notice("Paired with the wrist %s", phone->wristID());
                return;
            }
            logger().error("Pairing failed: %@", error);
        }
    }).detach();
}

// Pairs a phone that is not paired with the out-of-band key of the
// advertising the wrist began itself.
void pairWithShownCode(std::shared_ptr<phonesim::SimulatedPhone> phone) {
    std::thread([phone] {
        // Every change of the registry's state wakes the wait; each is
        // counted before the state is read, so none comes unseen in between.
        struct Changes {
            std::mutex mutex;
            std::condition_variable changed;
            uint64_t count = 0;
        };
        auto changes = std::make_shared<Changes>();
        auto &center = notify::Center::defaultCenter();
        const auto queue = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.pairing");
        for (const char *name : {pairing::TRPairedDeviceRegistryStatusDidChangeNotification,
                                 pairing::TRPairedDeviceRegistryOOBKeyDidChangeNotification,
                                 pairing::TRPairedDeviceRegistryDeviceDidPairNotification})
            center.addObserver(name, nullptr, queue,
                               [changes](const notify::Notification &) {
                                   std::lock_guard lock(changes->mutex);
                                   ++changes->count;
                                   changes->changed.notify_all();
                               },
                               changes.get());
        std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
        for (int attempt = 0; !phone->isPaired(); ++attempt) {
            uint64_t seen;
            {
                std::lock_guard lock(changes->mutex);
                seen = changes->count;
            }
            if (!registry || registry->status() == pairing::TRStatusUnknown) {
                if (attempt) std::this_thread::sleep_for(500ms);
                registry = pairing::TRPairedDeviceRegistry::create();
                if (registry->status() == pairing::TRStatusUnknown) continue;  // the relay is not up yet
            }
            if (!registry->getPairedDevices().empty()) {
                logger().notice("The wrist has a phone already; not pairing");
                break;
            }
            if (registry->status() == pairing::TRStatusPairing) {
                if (auto key = registry->outOfBandKey()) {
                    Error error;
                    if (phone->pairWithOutOfBandKey(*key, 10s, &error)) {
                        logger().notice("Paired with the wrist %s", phone->wristID());
                        break;
                    }
                    logger().error("Pairing failed: %@", error);
                }
            }
            std::unique_lock lock(changes->mutex);
            changes->changed.wait(lock, [&] { return changes->count != seen; });
        }
        center.removeObservers(changes.get());
    }).detach();
}

// A value of a ctl request; empty for hex: with a character that is no hex
// digit (a trailing odd digit is ignored), or for "<" text that is no XML
// property list.
std::optional<Value> parseValue(const std::string &text) {
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    // The dictionaries and arrays some requests carry ("dict" of a send, the
    // changes of a voicemail sync) are typed as XML.
    if (!text.empty() && text[0] == '<')
        return plist::parse(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    if (text.rfind("hex:", 0) == 0) {
        const std::string digits = text.substr(4);
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
        Bytes bytes;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
        return Value(std::move(bytes));
    }
    // A number only as it reads back: digits past 64 bits (a SIM's number, a
    // long token) stay text, never a number cut to the largest one; so do a
    // leading zero (a PIN such as 086661), a plus (a phone number) or a
    // space, which the service, taking a number as its digits, would drop.
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0' && errno != ERANGE && std::to_string(n) == text)
        return Value(static_cast<int64_t>(n));
    return Value(text);
}

// The requests the control service takes and their keys: the only place a
// person running the phone by hand can learn them.
constexpr const char *kControlUsage =
    "[--control SERVICE] OP [KEY=VALUE ...]\n"
    "  a VALUE is true, false, a number, hex:BYTES, an XML property list (<...>) or text; OP and its keys:\n"
    "    status | scan | unpair | activate | setupPush | outcomes [after=N]\n"
    "    pair (advertise=true [name=NAME] | key=hex:KEY) | beginPin | enterPin pin=PIN\n"
    "    setRange [inRange=B] [cloud=B] | setAsleep asleep=B | setLatency ms=N | setFailCode code=N [service=S]\n"
    "    send service=S kind=N (0 protobuf, 1 message, 2 data, 3 resource) [type=N] [resp=B] [body=hex:..]\n"
    "         [dict=<plist>] [meta=<plist>] [id=ID] [sub=S] [priority=N] [timeout=SECONDS] [queueOne=ID]\n"
    "         [expectsResponse=B] [wantsClientAck=B] [nonWaking=B] [peerResponse=ID]\n"
    "    received [after=N] [limit=N] [wait=MS] | autoReply service=S type=N [replyType=N] [body=hex:..]\n"
    "    streamTake name=S [wait=MS] | setupApp [language=L] [region=R] | setPhoneLocked locked=B\n"
    "    accountPrompts | answerAccountPrompt id=ID (password=P | refuse=true)\n"
    "    credentialsSet service=S username=U password=P [token=T] | credentialsAnswered\n"
    "    syncState progress=0..100 state=N [label=S] [migration=B]\n"
    "    syncPeer service=S [master=B] [accept=B] [refuseCode=N]\n"
    "    syncSend service=S changes=<plist array> [reset=B] | syncStored | syncSessions | syncRequestReset service=S\n"
    "    voicemailSend service=S changes=<plist array> [reset=B] | voicemailStored service=S\n"
    "    photosSync syncing=B | photosAdd photos=<plist array> | photosRemove [uuids=<plist array>]";

int control(const launch::DaemonFrame &frame, const launch::DaemonFrame::Arguments &a) {
    std::string service = phonesim::kPhoneSimControlService;
    size_t i = 0;
    if (i + 1 < a.size() && a[i] == "--control") {
        service = a[i + 1];
        i += 2;
    }
    // No request's name begins with a dash: "--help" and the like are asked of this tool.
    if (i >= a.size() || a[i].empty() || a[i][0] == '-') return frame.usage();
    Value request = Value::dictionary();
    request.set("op", a[i++]);
    for (; i < a.size(); ++i) {
        const auto eq = a[i].find('=');
        if (eq == std::string::npos) return frame.usage();
        auto value = parseValue(a[i].substr(eq + 1));
        if (!value) return frame.usage();
        request.set(a[i].substr(0, eq), std::move(*value));
    }
    auto connection = ipc::Connection::createForService(service, nullptr);
    if (!connection) return 1;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value reply = connection->sendWithReplySync(request, 30s);
    connection->cancel();
    std::printf("%s\n", reply.description().c_str());
    return reply.get("ok") && reply.get("ok")->boolValue() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    launch::DaemonFrame frame("corvel-phone-sim");
    frame.addVerb("ctl", kControlUsage, 1, SIZE_MAX,
                  [&frame](const auto &a) { return control(frame, a); });
    phonesim::SimulatedPhone::Options options;
    std::string service = phonesim::kPhoneSimControlService;
    bool autoPair = false;
    bool pairWithCode = false;
    std::vector<std::string> syncPeers, syncMasterPeers;
    frame.setOptions("[--store DIR] [--device UUID] [--name NAME] [--build VERSION] [--version VERSION]\n"
                     "                        [--control SERVICE] [--out-of-range] [--pair-automatically] [--pair-with-shown-code]\n"
                     "                        [--commit-delay MS]\n"
                     "                        [--sync-peer SERVICE]... [--sync-master-peer SERVICE]...",
                     [&](const auto &words) {
                         for (size_t i = 0; i < words.size(); ++i) {
                             const std::string &a = words[i];
                             auto next = [&]() -> const char * {
                                 return i + 1 < words.size() ? words[++i].c_str() : nullptr;
                             };
                             const char *v = nullptr;
                             if (a == "--store" && (v = next())) options.storeFolder = v;
                             else if (a == "--device" && (v = next())) options.identity.device = v;
                             else if (a == "--name" && (v = next())) options.identity.name = v;
                             else if (a == "--build" && (v = next())) options.identity.buildVersion = v;
                             else if (a == "--version" && (v = next())) options.identity.productVersion = v;
                             else if (a == "--control" && (v = next())) service = v;
                             else if (a == "--out-of-range") options.inRange = false;
                             else if (a == "--pair-automatically") autoPair = true;
                             else if (a == "--pair-with-shown-code") pairWithCode = true;
                             else if (a == "--sync-peer" && (v = next())) syncPeers.push_back(v);
                             else if (a == "--sync-master-peer" && (v = next())) syncMasterPeers.push_back(v);
                             else if (a == "--commit-delay" && (v = next())) {
                                 const auto ms = parseInteger(v, 0, 3600 * 1000);
                                 if (!ms) return false;
                                 options.commitDelay = std::chrono::milliseconds(*ms);
                             }
                             else return false;
                         }
                         return true;
                     });
    return frame.serve(argc, argv, [&](launch::DaemonFrame &daemon, Error *error) {
        auto phone = phonesim::SimulatedPhone::create(options, error);
        auto server = phone ? phonesim::ControlServer::create(phone, service, error) : nullptr;
        if (!server) return false;
        daemon.log().notice("Phone %s \"%s\" runs; control service %s", phone->identity().device,
                            phone->identity().name, service);
        for (const auto &peer : syncPeers) server->addSyncPeer(peer, false);
        for (const auto &peer : syncMasterPeers) server->addSyncPeer(peer, true);
        if (autoPair && !phone->isPaired()) pairAutomatically(phone);
        else if (pairWithCode && !phone->isPaired()) pairWithShownCode(phone);
        // The phone apps' extensions, for guest apps' notifications on the wrist.
        Error listenError;
        auto companion = launch::ServiceListener::create(appruntime::kPhoneCompanionService, nullptr, &listenError);
        auto extensions = companion ? phonesim::PhoneCompanionExtensions::createWithListener(companion->listener())
                                    : nullptr;
        if (extensions) daemon.log().notice("The phone's extensions serve %s", appruntime::kPhoneCompanionService);
        else
            daemon.log().error("The phone's extensions cannot serve %s: %@", appruntime::kPhoneCompanionService,
                               listenError);
        daemon.atStop([phone, server, companion, extensions] {
            server->cancel();
            if (extensions) extensions->cancel();
        });
        return true;
    });
}
