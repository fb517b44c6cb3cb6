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
//   corvel-callhistoryctl delete <id>
//   corvel-callhistoryctl hide-provider <id> | show-provider <id>
//
// Exits 1 on failure, 2 on bad use.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/ch_manager.h"

namespace {

namespace ch = platform::callhistory;

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-callhistoryctl record <id> <caller> incoming|outgoing|missed|elsewhere|cancelled "
                 "[--date s] [--duration s] [--provider id] [--video] [--name text] [--read] [--bytes n] | list | "
                 "recents | delete <id> | hide-provider <id> | show-provider <id>\n");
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

bool number(const char *text, double *out) {
    char *end = nullptr;
    *out = std::strtod(text, &end);
    return end && end != text && *end == 0;
}

void print(const ch::CHRecentCall &call, bool withCount) {
    std::printf("%s %s %s %s %.0f %s", call.uniqueId().c_str(), call.callerId().value_or("-").c_str(),
                statusName(call.callStatus()), ch::CHRecentCall::callTypeAsString(call.callType()).c_str(),
                call.date().value_or(0), call.read() ? "read" : "unread");
    if (withCount) std::printf(" x%u", call.numberOfOccurrences());
    std::printf("\n");
}

int record(int argc, char **argv) {
    if (argc < 5) return usage();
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
        } else if (option == "--duration") {
            call.setDuration(value);
        } else if (option == "--bytes") {
            call.setBytesOfDataUsed(value);
        } else {
            return usage();
        }
    }
    if (call.serviceProvider() == ch::kCHServiceProviderVidora)
        call.setCallType(video ? ch::kCHCallTypeVidoraVideo : ch::kCHCallTypeVidoraAudio);
    if (video) call.setCallCategory(ch::kCHCallCategoryVideo);
    platform::Error error;
    auto db = ch::CallHistoryDBClientHandle::createForClient(&error);
    if (!db || !db->createCallRecordErrorSave(call, &error, true)) return failed(error);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "record") return record(argc, argv);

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
    if (verb == "delete" && argc == 3) return db->deleteCallWithUniqueIdErrorSave(argv[2], &error, true) ? 0 : failed(error);
    if ((verb == "hide-provider" || verb == "show-provider") && argc == 3) {
        db->setServiceProviderHidden(argv[2], verb == "hide-provider");
        return 0;
    }
    return usage();
}
