/*
 * Lets a job wait until an executable file, a user or a group it names exists. The callback passes
 * each token action on with add and remove as handlers, and these keep a singly linked list of
 * records. add checks a record once and, when it names an executable, opens an event stream whose
 * handler finds the record by its token and checks it again. The list has no lock, so callers have
 * to be on the provider's queue.
 */
#include "system/events/jobevents/jobwarden_helper.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/fsevents/fsevents.h"
#include "platform/log/log.h"
#include "platform/users/users.h"
#include "system/events/token_actions.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace fsevents = platform::fsevents;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.JobEventsPlugin", "events");
    return *h;
}

struct TokenRecord {
    TokenRecord *next = nullptr;
    uint64_t token = 0;
    std::optional<std::string> path;
    std::shared_ptr<fsevents::FSEventStream> stream;
    std::optional<uint64_t> uid;
    std::optional<std::string> userName, groupName;
};

// The provider and the tokens' records, newest first; all on the provider's queue.
launch::nbx_event_provider_t provider = nullptr;
TokenRecord *jobwarden_helper_events = nullptr;

std::optional<std::string> stringAt(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

// Leaves at the first criterion that is not met, so a record that asks for nothing reaches the
// last line at once. It never reports false, so a file deleted later does not take the state back.
void evaluate(const TokenRecord &r) {
    if (r.path) {
        struct stat st {};
        if (::stat(r.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            return;
    }
    // The range test has to come before the cast: 1 << 40 cut to 32 bits is 0 and would look up
    // user 0 instead.
    if (r.uid && (*r.uid > UINT32_MAX || !platform::users::accountWithUID(static_cast<uint32_t>(*r.uid)))) return;
    if (r.userName && !platform::users::accountNamed(*r.userName)) return;
    if (r.groupName && !platform::users::groupNamed(*r.groupName)) return;
    launch::nbx_event_provider_token_set_state(provider, r.token, true);
}

void add(uint64_t token, const Value &descriptor) {
    auto *r = new TokenRecord;
    r->token = token;
    // A relative, empty or non-string path leaves the criterion unset, so evaluate passes over it
    // rather than failing it.
    if (auto path = stringAt(descriptor, "Executable"); path && !path->empty() && (*path)[0] == '/') r->path = *path;
    if (const Value *uid = descriptor.get("UID"); uid && uid->isUInt()) r->uid = uid->uintValue();
    r->userName = stringAt(descriptor, "UserName");
    r->groupName = stringAt(descriptor, "GroupName");
    r->next = jobwarden_helper_events;
    jobwarden_helper_events = r;

    // Read before the first check, so a change that lands between that check and the stream's
    // start is still delivered.
    const fsevents::FSEventStreamEventId since = fsevents::FSEventsGetCurrentEventId();
    evaluate(*r);
    if (!r->path) return;
    r->stream = fsevents::FSEventStream::create(
        [token](fsevents::FSEventStream &, const std::vector<fsevents::FSEvent> &) {
            // Looks the record up by token because remove may have deleted it since the stream was
            // made.
            for (TokenRecord *t = jobwarden_helper_events; t; t = t->next)
                if (t->token == token) return evaluate(*t);
        },
        {*r->path}, since, 0.05, fsevents::kFSEventStreamCreateFlagWatchRoot);
    if (!r->stream) {
        logger().fault("assumption failed: cannot watch %s", *r->path);
        return;
    }
    r->stream->setDispatchQueue(launch::nbx_event_provider_get_queue(provider));
    if (!r->stream->start()) {
        logger().fault("assumption failed: cannot start watching %s", *r->path);
        // Dropped so that remove does not stop a stream that never started.
        r->stream->invalidate();
        r->stream.reset();
    }
}

void remove(uint64_t token) {
    // Walks the links themselves, so the head and a middle record unlink the same way.
    for (TokenRecord **at = &jobwarden_helper_events; *at; at = &(*at)->next) {
        if ((*at)->token != token) continue;
        TokenRecord *r = *at;
        *at = r->next;
        if (r->stream) {
            r->stream->stop();
            r->stream->invalidate();
        }
        delete r;
        return;
    }
}

}  // namespace

void jobwarden_helper_callback(int action, uint64_t token, const Value *descriptor, void *) {
    applyTokenAction(logger(), action, token, descriptor, add, remove);
}

void init_jobwarden_helper() {
    provider = launch::nbx_event_provider_create(kJobEventsStream, jobwarden_helper_callback, nullptr);
    if (!provider) logger().error("%s cannot be served", kJobEventsStream);
}

}  // namespace sys
