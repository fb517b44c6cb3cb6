#pragma once
// Activity sharing: the friends the user shares activity with and the
// activity snapshots they receive, kept in SQLite under the data root
// (kDatabasePath), and the sharing client apps use.
//
// The sharing friends, their days and workouts and the sharing account are
// friends.h. The store is the owner's only (0600); the control side
// (friends_control.h) writes it and tells every process.
//
// A friend may be a test friend: an account the platform's test harness
// shares with. The client's fake push, the harness's check of the sharing
// path, sends made-up activity to test friends only; a real friend never
// receives it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/health/objects.h"
#include "platform/value/error.h"

namespace platform::activitysharing {

using runtime::Id;

inline constexpr const char *kDatabasePath = "/var/mobile/Library/ActivitySharing/sharing.sqlite3";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.activitysharing";
enum ErrorCode : int64_t {
    kErrorStore = 1,
    kErrorNoTestFriends = 2,  // a fake push with no test friend to reach
};

struct Friend {
    std::string identifier;
    std::string name;
    bool isTestFriend = false;
};

// What a friend was sent for a day.
struct Snapshot {
    std::string friendIdentifier;
    int64_t day = 0;
    double move = 0, exercise = 0, stand = 0;
    bool fake = false;
};

bool addFriend(const Friend &f, Error *error = nullptr);
// None, with kErrorStore, when they cannot all be read.
std::vector<Friend> friends(Error *error = nullptr);
// None, with kErrorStore, when they cannot all be read.
std::vector<Snapshot> snapshotsSentTo(const std::string &friendIdentifier, Error *error = nullptr);

class ASClient : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASClient, runtime::QFObject)
    using Completion = std::function<void(bool success, const Id &error)>;
    Id initWithHealthStore(const std::shared_ptr<health::VKHealthStore> &store);
    // Made-up activity for today to every test friend; the completion runs
    // on the client's queue with how it went.
    void pushFakeActivityDataToAllFriendsWithCompletion(const Completion &completion);
    // Whether the sharing account is active; the completion runs on the
    // client's queue with the flag, success and an error object.
    using AccountStatusCompletion = std::function<void(bool active, bool success, const Id &error)>;
    void skykitAccountStatusWithCompletion(const AccountStatusCompletion &completion);

  private:
    std::shared_ptr<health::VKHealthStore> store_;
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("com.ovrin.activitysharing.client");
};

}  // namespace platform::activitysharing

#include "platform/activitysharing/friends.h"
