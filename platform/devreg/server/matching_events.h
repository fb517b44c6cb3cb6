#pragma once
// The matching launch event on the daemon's side (launch_events.h tells the
// program's side): the launch descriptions that ask for it, the events kept
// for each program until it checks in, and the named notification that has
// the launcher start it.

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/server/registry.h"
#include "platform/paths/file_stamp.h"

namespace platform::devreg::server {

class MatchingEvents {
  public:
    MatchingEvents(Registry &registry, Outbox &outbox) : registry_(registry), outbox_(outbox) {}

    // Reads the launch descriptions now; they are read again whenever the
    // folder changes.
    void load();
    // Everything already in the registry counts as appearing now.
    void matchExisting();
    void entryRegistered(uint64_t id);
    void checkIn(const Caller &caller, const Value &request, ReplyFn reply);
    void peerGone(PeerId peer);

  private:
    struct Job {
        std::string label;
        std::string program;  // resolved
        std::vector<std::pair<std::string, Value>> events;
        std::deque<Value> pending;
        std::set<PeerId> checkedIn;
        // Posts again while events wait and nobody checked in: the launcher
        // may not watch the event yet when the first post goes out.
        bool reposting = false;
        std::chrono::milliseconds repostDelay{0};
        std::chrono::milliseconds reposted{0};
    };
    void reloadIfChanged();
    void fire(Job &job, const std::string &event, uint64_t id);
    void repost(const std::string &label);

    Registry &registry_;
    Outbox &outbox_;
    std::vector<Job> jobs_;
    paths::FileStamp folderStamp_;
    std::string folder_;
};

}  // namespace platform::devreg::server
