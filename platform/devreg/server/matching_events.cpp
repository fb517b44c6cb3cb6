#include "platform/devreg/server/matching_events.h"

#include <algorithm>
#include <filesystem>

#include "platform/devreg/launch_events.h"
#include "platform/devreg/matching.h"
#include "platform/devreg/protocol.h"
#include "platform/launch/launch_description.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::devreg::server {

namespace p = protocol;
namespace fs = std::filesystem;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "launch-events");
    return h;
}

// Events kept for a program that does not come to take them.
constexpr size_t kMaxPendingEvents = 64;
// Posts again after 250 ms, then twice as long each time, for a minute.
constexpr std::chrono::milliseconds kFirstRepost{250};
constexpr std::chrono::milliseconds kLongestRepost{10000};
constexpr std::chrono::milliseconds kRepostFor{60000};

std::string resolved(const std::string &path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

}  // namespace

void MatchingEvents::load() {
    folder_ = paths::resolve(launch::kLaunchDescriptionFolder);
    folderStamp_ = paths::FileStamp::ofPath(folder_);
    // Events kept and check-ins survive a reload for the jobs that stay.
    std::vector<Job> old = std::move(jobs_);
    jobs_.clear();
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(folder_, ec))
        if (entry.path().extension() == ".plist") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
        auto value = plist::readFile(file);
        if (!value) continue;
        const Value *events = value->get(kMatchingEventStream);
        if (!events) continue;
        auto description = launch::launchDescriptionFromValue(*value);
        if (!description || !events->asDictionary()) {
            logger().error("%s: %s must be a dictionary of event names to matching dictionaries", file,
                           kMatchingEventStream);
            continue;
        }
        Job job;
        job.label = description->label;
        job.program = resolved(description->program);
        for (const auto &[name, matching] : *events->asDictionary()) {
            if (!isValidMatching(matching)) {
                logger().error("%s: event %s has no valid matching dictionary", file, name);
                continue;
            }
            job.events.emplace_back(name, matching);
        }
        for (auto &o : old)
            if (o.label == job.label) {
                job.pending = std::move(o.pending);
                job.checkedIn = std::move(o.checkedIn);
                job.reposting = o.reposting;
                job.repostDelay = o.repostDelay;
                job.reposted = o.reposted;
            }
        jobs_.push_back(std::move(job));
    }
}

void MatchingEvents::reloadIfChanged() {
    if (!(paths::FileStamp::ofPath(paths::resolve(launch::kLaunchDescriptionFolder)) == folderStamp_) ||
        folder_ != paths::resolve(launch::kLaunchDescriptionFolder))
        load();
}

void MatchingEvents::matchExisting() {
    for (auto &job : jobs_)
        for (const auto &[name, matching] : job.events)
            for (uint64_t id : registry_.matching(matching)) fire(job, name, id);
}

void MatchingEvents::entryRegistered(uint64_t id) {
    reloadIfChanged();
    for (auto &job : jobs_)
        for (const auto &[name, matching] : job.events)
            if (registry_.matchesEntry(matching, id)) fire(job, name, id);
}

void MatchingEvents::fire(Job &job, const std::string &event, uint64_t id) {
    Value payload(Value::Dictionary{{p::kEvent, Value(p::kEventLaunch)},
                                    {p::kStream, Value(kMatchingEventStream)},
                                    {p::kName, Value(event)},
                                    {kIOMatchLaunchServiceIDKey, Value(id)}});
    if (!job.checkedIn.empty()) {
        for (PeerId peer : job.checkedIn) outbox_.sendEvent(peer, payload);
        return;
    }
    job.pending.push_back(std::move(payload));
    while (job.pending.size() > kMaxPendingEvents) job.pending.pop_front();
    logger().info("event %s for %s (entry 0x%llx)", event, job.label, static_cast<unsigned long long>(id));
    outbox_.postNamedNotification(matchingLaunchEventName(job.label));
    job.reposted = std::chrono::milliseconds(0);
    job.repostDelay = kFirstRepost;
    if (job.reposting) return;
    job.reposting = true;
    std::string label = job.label;
    outbox_.after(job.repostDelay, [this, label] { repost(label); });
}

void MatchingEvents::repost(const std::string &label) {
    for (auto &job : jobs_) {
        if (job.label != label) continue;
        job.reposted += job.repostDelay;
        if (job.pending.empty() || !job.checkedIn.empty() || job.reposted > kRepostFor) {
            job.reposting = false;
            return;
        }
        outbox_.postNamedNotification(matchingLaunchEventName(job.label));
        job.repostDelay = std::min(job.repostDelay * 2, kLongestRepost);
        outbox_.after(job.repostDelay, [this, label] { repost(label); });
        return;
    }
}

void MatchingEvents::checkIn(const Caller &caller, const Value &request, ReplyFn reply) {
    const Value *stream = request.get(p::kStream);
    if (!stream || stream->stringValue() != kMatchingEventStream) return reply(statusReply(kIOReturnBadArgument));
    reloadIfChanged();
    std::string executable = resolved(caller.executable);
    bool any = false;
    std::vector<Value> deliver;
    for (auto &job : jobs_) {
        if (job.program != executable) continue;
        any = true;
        job.checkedIn.insert(caller.peer);
        for (auto &e : job.pending) deliver.push_back(std::move(e));
        job.pending.clear();
    }
    reply(statusReply(kIOReturnSuccess));
    if (!any) logger().info("%s checked in for launch events but no launch description asks for them", executable);
    for (auto &e : deliver) outbox_.sendEvent(caller.peer, std::move(e));
}

void MatchingEvents::peerGone(PeerId peer) {
    for (auto &job : jobs_) job.checkedIn.erase(peer);
}

}  // namespace platform::devreg::server
