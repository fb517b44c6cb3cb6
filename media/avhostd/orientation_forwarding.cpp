/*
 * Turns the toolbox's commands into starting and stopping a motion manager, and copies each new
 * orientation into the word the toolbox supplied. A command stores its target first and then
 * switches updates; the main-queue handler and the switching code publish through the same locked
 * function. The manager is made at the first start, survives a pause and is deleted by a stop.
 */
#include "media/avhostd/orientation_forwarding.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "media/avhostd/audio_file_connection.h"
#include "platform/motion/device_orientation.h"

namespace media {
namespace {

using platform::motion::CMDeviceOrientation;
using platform::motion::CMDeviceOrientationManager;

// The mutex guards the last value and every write through the target; the
// target itself is set by the toolbox's calls and read on the main queue.
std::mutex publication;
int32_t *publicationTarget = nullptr;
int32_t lastPublished = 0;
// Touched by the detector's calls alone.
CMDeviceOrientationManager *manager = nullptr;
bool updatesOn = false;

void setTarget(int32_t *target) {
    // Taking the lock waits out a write in progress, so once this returns nothing more is written
    // through the old pointer.
    std::lock_guard lock(publication);
    publicationTarget = target;
}

void switchUpdates(bool on) {
    // A second start while updates run installs no second handler.
    if (!manager || updatesOn == on) return;
    updatesOn = on;
    if (on) {
        manager->startDeviceOrientationUpdatesToQueueWithHandler(
            platform::dispatch::Queue::main(), [](const CMDeviceOrientation &o) { publishOrientation(o.orientation()); });
        publishOrientation(manager->deviceOrientationBlocking().orientation());
    } else {
        manager->stopDeviceOrientationUpdates();
        // The 0 also resets the last value: after 3, a pause and a new start, 3 counts as a change
        // and is written again.
        publishOrientation(0);
    }
}

}  // namespace

void publishOrientation(int32_t orientation) {
    std::lock_guard lock(publication);
    if (orientation == lastPublished) return;
    lastPublished = orientation;
    if (publicationTarget) {
        __atomic_store_n(publicationTarget, orientation, __ATOMIC_RELAXED);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void orientationDetectorCallback(uint32_t command, int32_t *target) {
    setTarget(target);
    if (target && command == fourCC("paus")) {
        switchUpdates(false);
        return;
    }
    if (target && command == fourCC("strt")) {
        if (!manager) manager = new CMDeviceOrientationManager;
        switchUpdates(true);
        return;
    }
    // Reached by any other command, and by a null target even with "strt" or "paus".
    if (manager) {
        switchUpdates(false);
        delete manager;
        manager = nullptr;
    }
    setTarget(nullptr);
}

bool orientationUpdatesOn() { return updatesOn; }
bool orientationManagerExists() { return manager != nullptr; }

}  // namespace media
