#pragma once
// The daemon core's app sends that the relay accepted and has not yet
// reported: each with its completion handler, the app pair it belongs to and
// the time by which its report must have come.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/value/error.h"

namespace companion {

class ACDPendingSends {
  public:
    using Handler = std::function<void(const std::optional<platform::Error> &)>;
    using Clock = std::chrono::steady_clock;

    void add(const std::string &sendID, const std::string &clientID, Handler handler, Clock::time_point deadline);
    bool contains(const std::string &sendID) const { return sends_.count(sendID) != 0; }
    size_t size() const { return sends_.size(); }
    // Calls and removes the send's handler; false when there is none.
    bool report(const std::string &sendID, const std::optional<platform::Error> &error);
    // Every send whose deadline has passed hears 7017; the number expired.
    size_t expire(Clock::time_point now);
    // A send that waits for no handler (a file or user-info transfer) but
    // that its app pair may still cancel, until its report comes (forget).
    void own(const std::string &sendID, const std::string &clientID);
    void forget(const std::string &sendID);
    // The relay identifier of the send when it is one of this app pair's
    // (apps may spell a UUID in either case); none otherwise.
    std::optional<std::string> ownedSendID(const std::string &identifier, const std::string &clientID) const;

  private:
    struct Send {
        std::string clientID;
        Handler handler;
        Clock::time_point deadline;
    };
    std::map<std::string, Send> sends_;
    std::map<std::string, std::string> owners_;  // send ID -> communication ID, sends without a handler
};

}  // namespace companion
