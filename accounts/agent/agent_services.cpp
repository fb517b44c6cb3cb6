#include "accounts/agent/agent_services.h"

#include <mutex>

namespace accounts {

namespace {
std::mutex gSemaphoreMutex;
std::shared_ptr<SchedulerSemaphore> gSemaphore;
}  // namespace

void setSchedulerSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore) {
    std::lock_guard lock(gSemaphoreMutex);
    gSemaphore = std::move(semaphore);
}

void signalSchedulerSemaphore() {
    std::shared_ptr<SchedulerSemaphore> semaphore;
    {
        std::lock_guard lock(gSemaphoreMutex);
        semaphore = gSemaphore;
    }
    if (semaphore) semaphore->release();
}

}  // namespace accounts
