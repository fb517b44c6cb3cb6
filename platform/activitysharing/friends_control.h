#pragma once
// The control side of the sharing store: what the phone would send (friends,
// their days and workouts, the account's status), written by the control
// tool and by tests. Every change tells every process.

#include <optional>
#include <string>

#include "platform/activitysharing/friends.h"
#include "platform/value/value.h"

namespace platform::activitysharing {

// Adds the friend or replaces its record (its days and workouts stay).
bool setSharingFriend(const ASFriend::Record &record, Error *error = nullptr);
// Removes the friend with its days and workouts.
bool removeSharingFriend(const std::string &uuid, Error *error = nullptr);
// Adds the day or replaces it.
bool setFriendDay(const std::string &uuid, const ASFriendActivitySnapshot::Values &day, Error *error = nullptr);
bool addFriendWorkout(const std::string &uuid, int64_t day, const health::Workout &workout, Error *error = nullptr);
bool setAccountActive(bool active, Error *error = nullptr);
// The account's status; nothing when the store cannot be read.
std::optional<bool> accountActive(Error *error = nullptr);

// A property list of what to import:
//   { "friends": [ { "uuid", "name", "isMe"?, "address"?, "sharingSince"? (date or seconds),
//                    "days"?: [ { "day" (YYYY-MM-DD or a day index), "energy", "energyGoal",
//                                 "brisk", "briskGoal", "hours", "hoursGoal", "steps", "pushes",
//                                 "distance", "wheelchair" } ],
//                    "workouts"?: [ { "day", "activityType", "start", "end", "energy", "distance" } ] } ],
//     "accountActive"?: bool }
// Values out of range (not finite, negative) are refused with the entry
// that holds them; nothing is written then.
bool importSharing(const Value &records, Error *error = nullptr);

// Two friends and the user with the week before the day (one friend's
// last day without goals, so they carry forward; the other with two
// workouts), the account active. With ifEmpty only when no friend is set
// up yet.
bool seedSampleFriends(int64_t today, bool ifEmpty, Error *error = nullptr);

}  // namespace platform::activitysharing
