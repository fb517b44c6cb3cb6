// corvel-callhistoryctl: records calls in the device's call-history store
// and lists it, as the telephony service and the phone's sync would.
//
//   corvel-callhistoryctl record <id> <caller> <status> [options]
//        status: incoming | outgoing | missed | elsewhere | cancelled
//        options: --date <seconds since 1970> (default now), --duration <s>,
//                 --provider <id> (default the telephony provider), --video,
//                 --name <display name>, --read, --bytes <n>
//   corvel-callhistoryctl list      every stored call, newest first, one a line:
//                                   "<id> <caller> <status> <type> <date> read|unread"
//   corvel-callhistoryctl recents   the visible recents, coalesced, with their counts
//   corvel-callhistoryctl delete <id>  hands the deletion to CallLedgerMirror, then
//                                   deletes the call; a call whose deletion could not
//                                   be handed over stays stored, to be deleted again
//   corvel-callhistoryctl read <id>    marks the call read and hands the update to
//                                   CallLedgerMirror
//   corvel-callhistoryctl hide-provider <id> | show-provider <id>
//   corvel-callhistoryctl add <id> <caller> <status> [options]
//                                   records the call and hands it to CallLedgerMirror
//                                   (donated, sent to the phone); a call of that id
//                                   stored already is handed over as stored, so an
//                                   add retried after a failed hand-over stores once
//   corvel-callhistoryctl sync      asks CallLedgerMirror for a cloud sync and
//                                   prints its answer
//
// Exits 1 on failure, 2 on bad use (a call's text that is not UTF-8 among it).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/base/utf8.h"
#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/ch_manager.h"
#include "platform/proxy/connection.h"
#include "telephony/calllog/sync_server.h"

namespace {

namespace ch = platform::callhistory;

int failed(const platform::Error &error);

// One call with a reply on the sync helper, after the one-way calls given;
// the reply's text, or the failure.
int askHelper(const char *selector, const std::vector<std::pair<const char *, platform::runtime::Id>> &before,
              std::string *answer) {
    platform::Error error;
    auto connection = platform::proxy::Connection::createWithServiceName(ch::kCallHistorySyncHelperServiceName, &error);
    if (!connection) return failed(error);
    connection->setRemoteObjectInterface(telephony::SyncProtocolInterface());
    connection->resume();
    auto proxy = connection->remoteObjectProxy();
    for (const auto &call : before) proxy->call(platform::runtime::selector(call.first), {call.second});
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> text;
    std::optional<platform::Error> failure;
    bool finished = false;
    proxy->callWithReply(
        platform::runtime::selector(selector), {},
        [&](const std::vector<platform::runtime::Id> &results, const std::optional<platform::Error> &replyError) {
            std::lock_guard lock(mutex);
            if (replyError) failure = *replyError;
            else if (auto s = results.empty() ? nullptr : platform::runtime::cast<platform::runtime::QFString>(results[0]))
                text = s->string();
            finished = true;
            done.notify_all();
        });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) {
        std::fprintf(stderr, "corvel-callhistoryctl: no answer from %s\n", ch::kCallHistorySyncHelperServiceName);
        return 1;
    }
    lock.unlock();
    connection->invalidate();
    if (failure) return failed(*failure);
    if (!text) {
        std::fprintf(stderr, "corvel-callhistoryctl: the sync helper answered no message\n");
        return 1;
    }
    *answer = *text;
    return 0;
}

// Asks the sync helper for a sync and prints the message it answers.
int syncNow() {
    std::string answer;
    int status = askHelper("sync:", {}, &answer);
    if (status == 0) std::printf("%s\n", answer.c_str());
    return status;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-callhistoryctl record|add <id> <caller> incoming|outgoing|missed|elsewhere|cancelled "
                 "[--date s] [--duration s] [--provider id] [--video] [--name text] [--read] [--bytes n] | list | "
                 "recents | delete <id> | read <id> | hide-provider <id> | show-provider <id> | sync\n");
    return 2;
}

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-callhistoryctl: %s\n", error.localizedDescription().c_str());
    return 1;
}

bool statusNamed(const std::string &name, uint32_t *status) {
    static const std::pair<const char *, uint32_t> names[] = {
        {"incoming", ch::kCHCallStatusConnectedIncoming}, {"outgoing", ch::kCHCallStatusConnectedOutgoing},
        {"missed", ch::kCHCallStatusMissed},              {"elsewhere", ch::kCHCallStatusAnsweredElsewhere},
        {"cancelled", ch::kCHCallStatusCancelled},
    };
    for (const auto &[word, value] : names)
        if (name == word) {
            *status = value;
            return true;
        }
    return false;
}

const char *statusName(uint32_t status) {
    switch (status) {
    case ch::kCHCallStatusConnectedIncoming: return "incoming";
    case ch::kCHCallStatusConnectedOutgoing: return "outgoing";
    case ch::kCHCallStatusMissed: return "missed";
    case ch::kCHCallStatusAnsweredElsewhere: return "elsewhere";
    case ch::kCHCallStatusCancelled: return "cancelled";
    default: return "unknown";
    }
}

// No call is dated or lasts "nan" or "inf".
bool number(const char *text, double *out) {
    const auto v = platform::parseReal(text);
    if (v) *out = *v;
    return v.has_value();
}

void print(const ch::CHRecentCall &call, bool withCount) {
    std::printf("%s %s %s %s %.0f %s", call.uniqueId().c_str(), call.callerId().value_or("-").c_str(),
                statusName(call.callStatus()), ch::CHRecentCall::callTypeAsString(call.callType()).c_str(),
                call.date().value_or(0), call.read() ? "read" : "unread");
    if (withCount) std::printf(" x%u", call.numberOfOccurrences());
    std::printf("\n");
}

// Hands one change of the store to the sync helper, as the framework's client does.
int handOver(uint32_t kind, const ch::CHRecentCall &call) {
    auto transaction = ch::transactionWithCall(kind, call);
    auto batch = std::make_shared<platform::runtime::QFArray>(std::vector<platform::runtime::Id>{transaction});
    // The token call's reply comes after the append has been taken.
    std::string answer;
    return askHelper("clearSyncToken:", {{"appendTransactions:", batch}}, &answer);
}

// record, or add: record and hand the insert to the sync helper.
int record(int argc, char **argv, bool add) {
    // An empty word is no caller's handle.
    if (argc < 5 || !*argv[3]) return usage();
    ch::CHRecentCall call;
    call.setUniqueId(argv[2]);
    call.setCallerId(std::string(argv[3]));
    call.setHandleType(ch::CHRecentCall::handleTypeForCallerId(argv[3]));
    uint32_t status = 0;
    if (!statusNamed(argv[4], &status)) return usage();
    call.setCallStatus(status);
    call.setCallType(ch::kCHCallTypeTelephony);
    call.setCallCategory(ch::kCHCallCategoryAudio);
    call.setServiceProvider(std::string(ch::kCHServiceProviderTelephony));
    call.setDate(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    bool video = false;
    for (int i = 5; i < argc; ++i) {
        std::string option = argv[i];
        double value = 0;
        if (option == "--video") {
            video = true;
        } else if (option == "--read") {
            call.setRead(true);
        } else if (i + 1 >= argc) {
            return usage();
        } else if (option == "--name") {
            call.setCallerIdForDisplay(std::string(argv[++i]));
        } else if (option == "--provider") {
            call.setServiceProvider(std::string(argv[++i]));
        } else if (!number(argv[++i], &value)) {
            return usage();
        } else if (option == "--date") {
            call.setDate(value);
        } else if (option == "--duration" && value >= 0) {
            call.setDuration(value);
        } else if (option == "--bytes" && value >= 0) {
            call.setBytesOfDataUsed(value);
        } else {
            return usage();
        }
    }
    // A call's texts travel archived as a property list, which holds only
    // UTF-8: another one would be stored but handed over without its call.
    for (const auto &text : {std::optional<std::string>(call.uniqueId()), call.callerId(), call.callerIdForDisplay(),
                             call.serviceProvider()})
        if (text && !platform::isValidUTF8(*text)) {
            std::fprintf(stderr, "corvel-callhistoryctl: a call's identifier, caller, name and provider are UTF-8\n");
            return 2;
        }
    if (call.serviceProvider() == ch::kCHServiceProviderVidora)
        call.setCallType(video ? ch::kCHCallTypeVidoraVideo : ch::kCHCallTypeVidoraAudio);
    if (video) call.setCallCategory(ch::kCHCallCategoryVideo);
    platform::Error error;
    auto db = ch::CallHistoryDBClientHandle::createForClient(&error);
    if (!db) return failed(error);
    if (!add) return db->createCallRecordErrorSave(call, &error, true) ? 0 : failed(error);
    // A call stored by an add whose hand-over failed is not stored again:
    // the retry hands the stored one over. The look and the insert are one
    // write of the store, so two adds of the call at once store it once.
    platform::Error readError;
    std::shared_ptr<ch::CHRecentCall> stored;
    bool created = false;
    db->performInWriteTransaction([&] {
        stored = db->fetchCallWithUniqueId(call.uniqueId(), &readError);
        if (!stored && readError.domain().empty()) created = db->createCallRecordErrorSave(call, &error, true);
        // Nothing written: the store is let go before the hand-over.
        if (!created) db->saveDatabase();
    });
    if (!stored && !readError.domain().empty()) return failed(readError);
    if (!stored && !created) return failed(error);
    const int handed = handOver(ch::kTransactionTypeInsert, stored ? *stored : call);
    if (handed != 0)
        std::fprintf(stderr, "corvel-callhistoryctl: call %s is stored but not handed over; add it again to hand it over\n",
                     call.uniqueId().c_str());
    return handed;
}

// read or delete: the stored call changed, and the change handed to the sync helper.
int change(const std::string &verb, const std::string &id) {
    platform::Error error;
    auto db = ch::CallHistoryDBClientHandle::createForClient(&error);
    if (!db) return failed(error);
    auto stored = db->fetchCallWithUniqueId(id);
    if (!stored) {
        std::fprintf(stderr, "corvel-callhistoryctl: no call %s\n", id.c_str());
        return 1;
    }
    if (verb == "read") {
        platform::Value::Dictionary changes{{ch::kCallUpdatePropertyRead, true}};
        if (!db->updateCallRecordsErrorSave({{id, platform::Value(std::move(changes))}}, &error, true))
            return failed(error);
        stored->setRead(true);
        return handOver(ch::kTransactionTypeUpdate, *stored);
    }
    // The call stays stored until its deletion is handed over, so that a
    // delete that could not reach the helper can be repeated.
    if (handOver(ch::kTransactionTypeDelete, *stored) != 0) {
        std::fprintf(stderr, "corvel-callhistoryctl: call %s is kept: its deletion is not handed over; delete it again\n",
                     id.c_str());
        return 1;
    }
    return db->deleteCallWithUniqueIdErrorSave(id, &error, true) ? 0 : failed(error);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "record" || verb == "add") return record(argc, argv, verb == "add");
    if (verb == "sync") return argc == 2 ? syncNow() : usage();
    if ((verb == "read" || verb == "delete") && argc == 3) return change(verb, argv[2]);

    platform::Error error;
    auto db = ch::CallHistoryDBClientHandle::createForClient(&error);
    if (!db) return failed(error);
    if (verb == "list" && argc == 2) {
        for (const auto &call : db->fetchAllCalls()) print(*call, false);
        return 0;
    }
    if (verb == "recents" && argc == 2) {
        ch::CHManager manager(db);
        manager.setCoalescingStrategy(ch::kCHCoalescingStrategyRecents);
        for (const auto &call : manager.recentCalls()) print(*call, true);
        return 0;
    }
    if ((verb == "hide-provider" || verb == "show-provider") && argc == 3) {
        platform::Error error;
        if (!db->setServiceProviderHidden(argv[2], verb == "hide-provider", &error)) {
            std::fprintf(stderr, "corvel-callhistoryctl: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
