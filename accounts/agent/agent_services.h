#pragma once
// signinbroker's shared routines: the check loop's wake-up, with the value
// utilities, relaunch time, usage reporting and token look-up they sit
// beside.

#include <memory>
#include <semaphore>

#include "accounts/agent/cf_utilities.h"
#include "accounts/agent/relaunch.h"
#include "accounts/agent/token_lookup.h"
#include "accounts/agent/usage_reporting.h"

namespace accounts {

// The check loop's semaphore.
using SchedulerSemaphore = std::counting_semaphore<>;
// Made by the scheduler when it starts; null until then.
void setSchedulerSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore);
void signalSchedulerSemaphore();

}  // namespace accounts
