/*
 * Answers the now-playing platform calls from plain fields that the test edits, all guarded by one
 * mutex. Most requests copy a field under the lock and run the reply on the caller's thread, after
 * the lock is dropped and before the call returns. The test drives it the other way through
 * change(), which edits fields and then calls the observers on the test's own thread. One request,
 * the application lookup by PID, can be made to block until release().
 */
#pragma once
// The media service as now-playing tests play it: what it answers is what
// the test set, each change is told to the observers, and the requests it
// gets are kept.

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "accessory/features/now_playing.h"

namespace accessory::testing {

using platform::Value;

// The media service as the test plays it.
class TestMedia : public Acp2NowPlayingPlatform {
  public:
    Token addObserver(std::function<void(Acp2NowPlayingChange)> observer) override {
        std::lock_guard lock(mutex);
        // Pre-increment makes the first token 1, so 0 is never handed out at the start.
        observers[++next] = std::move(observer);
        return next;
    }
    void removeObserver(Token token) override {
        std::lock_guard lock(mutex);
        observers.erase(token);
    }
    void getNowPlayingInfo(std::function<void(Value)> reply) override { reply(get(&TestMedia::info)); }
    void getNowPlayingApplicationIsPlaying(std::function<void(bool)> reply) override { reply(get(&TestMedia::playing)); }
    void getNowPlayingApplicationPID(std::function<void(int32_t)> reply) override { reply(get(&TestMedia::pid)); }
    void getSupportedCommands(std::function<void(Value::Array)> reply) override { reply(get(&TestMedia::commands)); }
    void setElapsedTime(double seconds) override {
        std::lock_guard lock(mutex);
        elapsedRequests.push_back(seconds);
    }
    Value applicationInfoForPID(int32_t p) override {
        std::unique_lock lock(mutex);
        // The wait gives the mutex up while it blocks, so change() and release() can still take
        // it.
        cv.wait(lock, [&] { return !holdAppInfo; });
        auto it = apps.find(p);
        return it == apps.end() ? Value() : Value(Value::Dictionary{{kNowPlayingAppDisplayIdentifierKey, Value(it->second)}});
    }
    std::optional<std::string> localizedNameForBundleIdentifier(const std::string &id) override { return "Name of " + id; }
    std::optional<std::string> shellNowPlayingBundleIdentifier() override {
        std::lock_guard lock(mutex);
        auto it = apps.find(pid);
        return it == apps.end() ? std::nullopt : std::optional(it->second);
    }
    void getSubscriptionCapabilities(std::function<void(uint64_t)> reply) override { reply(0); }
    bool isMusicAppVisible() override { return get(&TestMedia::musicAppVisible); }
    bool allowCachedTracksForOvrinMusic() override { return false; }
    std::string mediaLibraryUniqueIDString(bool) override { return "LIB"; }
    std::string radioLibraryUniqueIDString() override { return "RADIO"; }
    bool hasSystemMusicPlayer() override { return get(&TestMedia::musicAppVisible); }
    std::optional<Acp2MediaItem> systemMusicPlayerItemAtIndex(uint32_t index) override {
        std::lock_guard lock(mutex);
        // Noted before the range check, so a lookup past the end of the queue is recorded too.
        lookups.push_back(index);
        if (index >= queue.size()) return std::nullopt;
        return queue[index];
    }
    void systemMusicPlayerPlayItemAtIndex(uint32_t index) override {
        std::lock_guard lock(mutex);
        // Not checked against the queue: an index past its end would show up here.
        playedIndexes.push_back(index);
    }

    // Returns a copy, taken under the lock. The mutex is not recursive, so calling this from
    // within change()'s edit would deadlock.
    template <class T>
    T get(T TestMedia::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
    template <class F>
    void change(Acp2NowPlayingChange what, F edit) {
        // Observers are copied and then called without the lock, because one that asks for the
        // information straight away would otherwise block on the mutex its own thread holds.
        std::vector<std::function<void(Acp2NowPlayingChange)>> all;
        {
            std::lock_guard lock(mutex);
            edit(*this);
            for (auto &[t, o] : observers) all.push_back(o);
        }
        for (auto &o : all) o(what);
    }
    void release() {
        std::lock_guard lock(mutex);
        holdAppInfo = false;
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::map<Token, std::function<void(Acp2NowPlayingChange)>> observers;
    Token next = 0;
    Value info;
    bool playing = false;
    int32_t pid = 0;
    Value::Array commands;
    std::map<int32_t, std::string> apps;
    bool holdAppInfo = false;
    std::vector<double> elapsedRequests;
    bool musicAppVisible = false;
    std::vector<Acp2MediaItem> queue;  // the system music player's
    std::vector<uint32_t> playedIndexes;
    std::vector<uint32_t> lookups;  // queue indexes asked for, in order
};

}  // namespace accessory::testing
