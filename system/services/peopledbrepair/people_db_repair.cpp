/*
 * Repairs the contacts database in passes, started by requests from entitled peers, and ends once
 * a whole idle window goes by without a new one. Peers are served on a serial queue, but each
 * accepted request is handed to the main run loop, where it clears the idle mark that a pass sets.
 * The main function registers the service, waits briefly for the request that launched it, checks
 * that the database can be reached, and then alternates passes with waiting. It has to run on the
 * main thread, because the passes and the mark share that thread without a lock.
 */
#include "system/services/peopledbrepair/people_db_repair.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/process_state.h"
#include "platform/contacts/address_book.h"
#include "platform/contacts/owner_card.h"
#include "platform/contacts/repair.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/peer_set.h"
#include "platform/keystore/file_protection.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

namespace sys {

namespace {

using namespace std::chrono_literals;
namespace contacts = platform::contacts;
namespace dispatch = platform::dispatch;

constexpr int kDefaultAutolinkLimit = 200;
constexpr int kDefaultAutolinkSleepSeconds = 1;

const platform::log::Handle &log() {
    static const platform::log::Handle handle("com.ovrin.peopledbrepair", "main");
    return handle;
}

void diagnostic(const std::string &line) { contacts::ABDiagnosticsLog(5, line); }

// Set by a pass, cleared by a request on the main run loop.
struct IdleMark {
    // The peer handler runs on another queue and posts its change to the main run loop instead of
    // writing here, which is why plain bools are enough.
    bool idle = false;
    bool requested = false;  // an entitled peer asked since the start
};

void pass(const std::string &directory, const PeopleDBRepairOptions &options, IdleMark &mark) {
    // Set before the work, not after it, so a request noticed while the pass is running leaves the
    // mark cleared and earns another pass.
    mark.idle = true;
    // Switched back on in the last line of this function, which is also reached when there is no
    // database. An early return added in between would leave the monitor off.
    platform::process::setCPUUsageMonitorEnabled(false);
    // A missing database is not made here: there is nothing to repair.
    if (auto book = contacts::AddressBook::createFromDirectory(directory, false, true, false)) {
        contacts::ABDatabaseRepair repair(*book);
        if (!repair.integrityCheck()) log().error("The contacts database failed its integrity check");
        bool rebuild = false;
        // The rebuild happens only when the check fails and also asks for it; a failure alone
        // changes nothing here.
        if (!repair.checkSortData(&rebuild) && rebuild) {
            repair.rebuildSearchIndex();
            book->resetSortData(100);
        }
        repair.checkDefaultSourceIntegrity(true);
        if (contacts::ABPersonLinker::linkDataValidForAddressBook(*book)) {
            diagnostic("[peopledbrepair] Starting autolinking...");
            contacts::ABPersonLinker linker(*book);
            const int limit = _valueFromDefaults("ABAutolinkLimit", kDefaultAutolinkLimit, "limit");
            // A negative preference becomes 0, so the batches then follow each other without a
            // pause.
            const int sleepSeconds =
                std::max(0, _valueFromDefaults("ABAutolinkSleepSeconds", kDefaultAutolinkSleepSeconds, "sleep time"));
            // The first batch runs at once and the sleep falls only between batches, so a run with
            // nothing further to link never sleeps.
            bool more = linker.linkRecentlyAddedPeopleWithLimit(limit);
            while (more) {
                diagnostic(platform::format("[peopledbrepair] Sleeping for %i seconds...", sleepSeconds));
                if (options.sleep)
                    options.sleep(std::chrono::seconds(sleepSeconds));
                else
                    std::this_thread::sleep_for(std::chrono::seconds(sleepSeconds));
                more = linker.linkRecentlyAddedPeopleWithLimit(limit);
            }
            diagnostic("[peopledbrepair] Done autolinking.");
        }
        contacts::ABSocialAccountContactMigrator(*book).performPendingMergeOrDeleteAction();
    }
    platform::process::setCPUUsageMonitorEnabled(true);
}

}  // namespace

int _valueFromDefaults(const char *key, int defaultValue, const char *label) {
    const platform::Value v = platform::prefs::copyValue(contacts::kAddressBookDomain, key);
    if (v.isNumber()) {
        const int64_t n = v.intValue(defaultValue);
        // Clamped before narrowing: 3000000000 becomes 2147483647, where a plain cast would give
        // -1294967296. A preference that is not a number falls through to the default.
        const int value = static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
        diagnostic(platform::format("[peopledbrepair] Using %@ from defaults: %i", std::string(label), value));
        return value;
    }
    diagnostic(platform::format("[peopledbrepair] Using %@ from code: %i", std::string(label), defaultValue));
    return defaultValue;
}

int peopleDBRepairMain(const PeopleDBRepairOptions &options) {
    // Shared, because the peer handler and the blocks it posts each keep the mark alive on their
    // own.
    auto mark = std::make_shared<IdleMark>();
    auto queue = dispatch::Queue::createSerial("com.ovrin.peopledbrepair.service");
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(kPeopleDBRepairServiceName, queue, &error);
    if (!listener) {
        platform::log::syslog(platform::log::kPriorityError, "Couldn't register with bootstrap server %s (0x%x); failing...",
                              error.localizedDescription(), static_cast<unsigned>(error.code()));
        return 1;
    }
    auto peers = platform::ipc::PeerSet::serve(
        *listener->listener(), queue, [mark](const auto &peer, const platform::Value &message) {
            if (!peer->hasEntitlement(kPeopleDBRepairEntitlement)) {
                if (peer->mayLogRefusal())
                    log().error("Refused a request of %@: it lacks %s", peer->description(), kPeopleDBRepairEntitlement);
                peer->cancel();
                return;
            }
            // The request is noticed when the main run loop next runs.
            dispatch::RunLoop::main().perform([mark] {
                mark->idle = false;
                mark->requested = true;
            });
            platform::Value reply = platform::ipc::createReply(message);
            if (!reply.isNull()) peer->send(reply);
        });
    listener->activate();
    // Every return after activation goes through this.
    auto end = [&] {
        peers->end();
        listener->cancel();
    };
    auto &loop = dispatch::RunLoop::main();
    // The message that launched it.
    const auto startEnd = dispatch::monotonicNow() + 1s;
    // The time left is worked out anew each round, so other events cannot stretch the second: one
    // handled after 0.3 s leaves 0.7 s. Any result other than a handled source ends the wait.
    for (auto now = dispatch::monotonicNow(); !mark->requested && now < startEnd; now = dispatch::monotonicNow())
        if (loop.runFor(startEnd - now, true) != dispatch::RunLoop::RunResult::HandledSource) break;
    // Launched for a peer it refused: no pass for it.
    if (platform::launch::checkIn().launched && !mark->requested) {
        log().notice("No request from a peer holding %s; ending", kPeopleDBRepairEntitlement);
        end();
        return 0;
    }

    // Unless the options decide, the data counts as protected until the first unlock since boot.
    const bool isProtected = options.dataProtected ? options.dataProtected()
                                                   : !platform::keystore::currentProtectionState().unlockedSinceBoot;
    const std::string directory = contacts::databaseDirectory();
    std::error_code ec;
    // The error code overload turns a failed lookup into "not a directory" instead of an
    // exception, and the service ends normally.
    if (isProtected || !std::filesystem::is_directory(directory, ec)) {
        end();
        return 0;
    }
    // A negative preference becomes 0, and then the deadline has passed at once and nothing is
    // waited for after a pass.
    const std::chrono::seconds idleWindow(
        std::max(0, _valueFromDefaults("ABRepairIdleWindowSeconds", int(kIdleWindow.count()), "idle window")));
    int passes = 0;
    for (;;) {
        pass(directory, options, *mark);
        ++passes;
        if (options.afterPass) options.afterPass(passes);
        // The mark can already be cleared here if a hook ran the main run loop; the next pass then
        // starts without waiting.
        if (!mark->idle) continue;
        const auto deadline = dispatch::monotonicNow() + idleWindow;
        bool again = false;
        while (!again) {
            const auto now = dispatch::monotonicNow();
            if (now >= deadline) break;
            // A handled event that was no accepted request resumes the wait for the remaining
            // time, not for a fresh window.
            const auto result = loop.runFor(deadline - now, true);
            // Read before the result is looked at, so a request noticed in this run counts even if
            // the run ended for another reason.
            again = !mark->idle;
            if (result != dispatch::RunLoop::RunResult::HandledSource) break;
        }
        if (!again) break;
    }
    end();
    return 0;
}

}  // namespace sys
