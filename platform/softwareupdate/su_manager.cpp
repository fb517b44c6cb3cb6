/*
 * Answers questions about a software update from a property list that is read afresh on each call.
 * Both public methods take a snapshot of the record and pass their reply to answer(), which runs
 * it on the global dispatch queue, at once or after the record's delay. The state question reports
 * from its snapshot alone, while a purge reads the record again before rewriting it.
 */
#include "platform/softwareupdate/su_manager.h"

#include <chrono>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::softwareupdate {

namespace {

// An unreadable record, or one that is no dictionary, counts as empty: idle, no descriptor, no
// delay.
Value record() {
    auto v = plist::readFile(paths::resolve(kManagerRecordPath));
    return v && v->isDictionary() ? *v : Value::dictionary();
}

// The key's presence alone means failure; a value that does not decode still gives a general error
// with code 1.
std::optional<Error> errorAt(const Value &r, const char *key) {
    const Value *e = r.get(key);
    if (!e) return std::nullopt;
    if (auto error = Error::fromValue(*e)) return error;
    return Error::make(kErrorDomain, 1, "the update manager failed");
}

void answer(const Value &r, std::function<void()> work) {
    const Value *d = r.get("answerDelay");
    const double seconds = d && d->isNumber() ? d->realValue() : 0;
    // A negative, infinite or NaN delay means no delay. Longer ones are cut to a day (100000
    // becomes 86400), which keeps the nanosecond conversion in range.
    if (std::isfinite(seconds) && seconds > 0)
        dispatch::Queue::global()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(std::min(seconds, 86400.0))),
                                         std::move(work));
    else
        dispatch::Queue::global()->async(std::move(work));
}

}  // namespace

void SUManager::getStateAndDescriptor(StateCompletion completion) {
    const Value r = record();
    answer(r, [r, completion] {
        if (auto e = errorAt(r, "error")) return completion(kSUStateIdle, std::nullopt, e);
        const Value *state = r.get("state");
        std::optional<SUDescriptor> descriptor;
        if (const Value *d = r.get("descriptor"); d && d->isDictionary()) {
            SUDescriptor s;
            if (const Value *m = d->get("marketingVersion"); m && m->isString()) s.marketingVersion = *m->asString();
            if (const Value *p = d->get("productVersion"); p && p->isString()) s.productVersion = *p->asString();
            if (const Value *z = d->get("preparationSize")) s.preparationSize = z->intValue(0);
            descriptor = s;
        }
        completion(state ? state->intValue(kSUStateIdle) : kSUStateIdle, descriptor, std::nullopt);
    });
}

void SUManager::purgeUpdate(const SUDescriptor &, PurgeCompletion completion) {
    const Value r = record();
    answer(r, [r, completion] {
        // Whether the purge fails is decided by the snapshot from the call, not by the record
        // after the delay.
        if (auto e = errorAt(r, "purgeError")) return completion(e);
        // What the record holds now: what was written to it while the purge
        // waited stays.
        Value after = record();
        if (auto *d = after.asDictionary()) d->erase("descriptor");
        after.set("state", int64_t{kSUStateIdle});
        Error error;
        if (!plist::writeFileAtomically(paths::resolve(kManagerRecordPath), after, plist::Format::Xml, &error))
            return completion(error);
        completion(std::nullopt);
    });
}

}  // namespace platform::softwareupdate
