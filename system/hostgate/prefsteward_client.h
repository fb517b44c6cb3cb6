#pragma once
// Preferences of the mobile user, read and written through prefsteward:
// one synchronous exchange per operation on "com.ovrin.mobile.prefsteward".
// An unreachable prefsteward reads as no value and a failed write.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kPrefstewardService = "com.ovrin.mobile.prefsteward";
inline constexpr const char *kPrefstewardMessageKey = "PREFSTEWARD_MESSAGE";
inline constexpr const char *kPrefstewardReplyKey = "PREFSTEWARD_REPLY";

// How long one exchange waits for prefsteward.
void prefsteward_set_timeout(std::chrono::milliseconds timeout);
// Once stopping() answers true, prefsteward is not asked and a wait for its
// answer ends: the operation reads as unanswered.
void prefsteward_set_stop_check(std::function<bool()> stopping);

// The reply dictionary, or nothing when prefsteward could not be asked.
std::optional<platform::Value> fetch_me_brains(const platform::Value &request);

int prefsteward_set_preference(const std::string *key, const platform::Value &value, const std::string *domain);
std::optional<platform::Value> prefsteward_copy_preference(const std::string &key, const std::string *domain);
// As prefsteward_copy_preference, and whether prefsteward answered at all
// (a reply of "no such value" is an answer).
std::optional<platform::Value> prefsteward_copy_preference_answered(const std::string &key,
                                                                    const std::string *domain, bool *answered);
int prefsteward_remove_preference(const std::string &key, const std::string &domain);
int prefsteward_remove_preference_domain(const std::string &domain);
std::optional<platform::Value> prefsteward_copy_preference_domain(const std::string &domain,
                                                                  bool *answered = nullptr);

}  // namespace sys
