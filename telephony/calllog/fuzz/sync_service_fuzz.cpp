// What CallLedgerMirror's sync takes from outside, as a property list after
// a selector byte: 0 stored "SyncHistory", 1 a stored "kCHSyncInProgressKey",
// 2 an applied notification's user information during an operation, 3 a
// backend's fetch answer (archived transactions, a token, a flag), 4 a
// SyncProtocol call through the incoming-call path.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/transaction.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"
#include "telephony/calllog/sync_server.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;
namespace ch = platform::callhistory;

// Answers fetches with what the input gave; holds uploads unanswered.
class FuzzBackend : public telephony::SkykitProtocol {
  public:
    // Each answer serves one fetch. It is cleared after the callback, not before, because the
    // callback is handed the answer's own members. A fetch that finds no answer gets no callback
    // at all and so stays pending.
    void getUpdatesWithQualityOfService(int, UpdatesCallback callback) override {
        if (answer) callback(answer->transactions, answer->more, answer->token, std::nullopt);
        answer.reset();
    }
    void upload(const telephony::TransactionList &, ErrorCallback) override {}
    // Reports success at once, as an empty optional stands for no error.
    void deleteAndRecreateRecordZone(ErrorCallback callback) override { callback(std::nullopt); }
    bool isActive() override { return false; }
    struct Answer {
        telephony::TransactionList transactions;
        bool more = false;
        std::optional<platform::Bytes> token;
    };
    std::optional<Answer> answer;
};

// A relay without devices: both sends report success yet deliver nothing, and they leave the
// string and error outputs untouched.
class NoRelay : public telephony::CHRelayService {
  public:
    void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &,
                          std::shared_ptr<platform::dispatch::Queue>) override {}
    void removeDelegate(const std::shared_ptr<platform::relay::RLYServiceDelegate> &) override {}
    Devices devices() override { return {}; }
    std::shared_ptr<platform::relay::RLYDevice> deviceForFromID(const std::string &) override { return nullptr; }
    bool sendMessage(const Value &, const std::string &, int64_t, std::string *, platform::Error *) override {
        return true;
    }
    bool sendResource(const std::string &, const std::string &, int64_t, std::string *, platform::Error *) override {
        return true;
    }
};

struct Host {
    std::shared_ptr<FuzzBackend> backend = std::make_shared<FuzzBackend>();
    std::shared_ptr<telephony::SyncNBXServer> server;
};

// Builds the server on the first call and hands the same one to every later input, so engine state
// and stored preferences carry over from one input to the next. The Host is never deleted, which
// keeps the pointer captured for stopFirst valid whenever the root runs it.
Host &host() {
    static Host *h = [] {
        platform::log::setStderrEnabled(false);
        static corvel::testing::FuzzRoot root("callhistory-sync-fuzz");
        auto *made = new Host();
        made->server = telephony::SyncNBXServer::init({made->backend, std::make_shared<NoRelay>()});
        made->server->syncEngine()->setDeviceUnlockedCheck([] { return true; });
        // Nothing writes under the root once it goes.
        root.stopFirst([made] { made->server->invalidate(); });
        return made;
    }();
    return *h;
}

}  // namespace

// The first byte picks the case modulo 5, so a byte of 7 gives 7 % 5 = 2, the applied
// notification. The size test has to come before data[0] and size - 1, which would wrap around for
// an empty input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Host &h = host();
    if (size < 1) return 0;
    auto value = platform::plist::parse({data + 1, size - 1});
    if (!value) return 0;
    const char *domain = telephony::kCallLedgerMirrorPreferencesDomain;
    auto engine = h.server->syncEngine();
    switch (data[0] % 5) {
        case 0:
            platform::prefs::setValue(domain, telephony::kSyncHistoryKey, *value);
            (void)h.server->autoSync()->canWeSync();
            break;
        case 1:
            platform::prefs::setValue(domain, telephony::kCHSyncInProgressKey, *value);
            engine->executeSync([&] {
                (void)engine->checkAndSetOperationInProgressSync(nullptr);
                engine->removeOperationInProgressSync();
            });
            break;
        case 2:
            // With no answer waiting, the backend leaves a fetch without a callback, so an
            // operation started here is still open when the notification is handled.
            engine->downloadChanges(nullptr);
            engine->executeSync([&] { engine->handleRemoteTransactionsAppliedSync(*value); });
            break;
        case 3: {
            FuzzBackend::Answer answer;
            // Anything but an array leaves the list empty. Items that are not data, and archives
            // that do not decode, are skipped one by one, so a single bad item does not spoil the
            // rest.
            if (const Value::Array *items = value->get("transactions") ? value->get("transactions")->asArray() : nullptr)
                for (const Value &item : *items)
                    if (const platform::Bytes *archive = item.asData())
                        if (auto t = ch::unarchiveTransaction(*archive)) answer.transactions.push_back(t);
            if (const Value *token = value->get("token"); token && token->asData()) answer.token = *token->asData();
            answer.more = value->get("more") && value->get("more")->boolValue();
            // The answer has to be in place before downloadChanges, since the backend looks at it
            // only at the moment of the fetch.
            h.backend->answer = answer;
            engine->downloadChanges(nullptr);
            engine->executeSync([] {});
            engine->executeSync([] {});
            break;
        }
        default:
            // The parsed value stands in for the whole incoming message, and the reply block
            // throws away whatever comes back.
            platform::proxy::Connection::performIncomingCall(telephony::SyncProtocolInterface(), h.server, *value,
                                                             [](const Value &) {}, "the fuzzer");
            break;
    }
    return 0;
}
