// Streams over real folders: file-level events, a path that appears under
// a watched parent, the history-done batch, latency folding, and a stream
// that is stopped or invalidated.

#include "platform/fsevents/fsevents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::fsevents;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

struct Recorder {
    std::mutex mutex;
    std::vector<std::vector<FSEvent>> batches;
    FSEventStream::Callback callback() {
        return [this](FSEventStream &, const std::vector<FSEvent> &events) {
            std::lock_guard lock(mutex);
            batches.push_back(events);
        };
    }
    std::vector<std::vector<FSEvent>> all() {
        std::lock_guard lock(mutex);
        return batches;
    }
    // Told after `since` when it is given.
    bool saw(const std::string &path, FSEventStreamEventFlags flag, FSEventStreamEventId since = 0) {
        for (const auto &b : all())
            for (const auto &e : b)
                if (e.path == path && (e.flags & flag) && e.id > since) return true;
        return false;
    }
};

class FSEventsTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/watched";
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fsevents-test");
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(FSEventsTest, FileLevelEventsNameTheItemsAndIdentifiersGrow) {
    Recorder r;
    const FSEventStreamEventId before = FSEventsGetCurrentEventId();
    auto stream = FSEventStream::create(r.callback(), {dir}, kFSEventStreamEventIdSinceNow, 0.05,
                                        kFSEventStreamCreateFlagFileEvents);
    ASSERT_TRUE(stream);
    stream->setDispatchQueue(queue);
    ASSERT_TRUE(stream->start());
    std::ofstream(dir + "/a") << "x";
    fs::remove(dir + "/a");
    ASSERT_TRUE(waitUntil([&] { return r.saw(dir + "/a", kFSEventStreamEventFlagItemRemoved); }));
    EXPECT_TRUE(r.saw(dir + "/a", kFSEventStreamEventFlagItemCreated));
    FSEventStreamEventId last = before;
    for (const auto &b : r.all())
        for (const auto &e : b) {
            EXPECT_GT(e.id, last);
            last = e.id;
        }
    EXPECT_EQ(FSEventsGetCurrentEventId(), last);
    queue->sync([&] { stream->invalidate(); });
}

TEST_F(FSEventsTest, AMissingPathIsSeenAppearingThroughItsParentsAndThenWatchedItself) {
    Recorder r;
    const std::string target = dir + "/deep/er/tool";
    auto stream = FSEventStream::create(r.callback(), {target}, FSEventsGetCurrentEventId(), 0.05,
                                        kFSEventStreamCreateFlagWatchRoot);
    ASSERT_TRUE(stream);
    stream->setDispatchQueue(queue);
    ASSERT_TRUE(stream->start());
    // Started from an identifier: the replay is done at once, in a batch of its own.
    ASSERT_TRUE(waitUntil([&] { return !r.all().empty(); }));
    ASSERT_EQ(r.all()[0].size(), 1u);
    EXPECT_EQ(r.all()[0][0].flags, kFSEventStreamEventFlagHistoryDone);

    fs::create_directories(dir + "/deep/er");
    ASSERT_TRUE(waitUntil([&] { return r.saw(target, kFSEventStreamEventFlagRootChanged); }));
    // The folders' own creation is told with the same flags: wait for what
    // is told from the file's writing on.
    const FSEventStreamEventId written = FSEventsGetCurrentEventId();
    std::ofstream(target) << "#!/bin/sh\n";
    ASSERT_TRUE(waitUntil([&] { return r.saw(target, kFSEventStreamEventFlagItemCreated, written); }));
    const size_t before = r.all().size();
    ::chmod(target.c_str(), 0755);
    ASSERT_TRUE(waitUntil([&] { return r.saw(target, kFSEventStreamEventFlagItemInodeMetaMod); }));
    EXPECT_GT(r.all().size(), before);
    // Unrelated things in the parents are not told.
    std::ofstream(dir + "/deep/other") << "x";
    queue->sync([&] { stream->stop(); });
    for (const auto &b : r.all())
        for (const auto &e : b)
            if (e.flags != kFSEventStreamEventFlagHistoryDone) {
                EXPECT_EQ(e.path, target);
            }
    queue->sync([&] { stream->invalidate(); });
}

// The folders above a path taken away, file first, and made again: the
// watch on the path's parent goes with that folder and moves up, so the path
// written anew is told, as are later changes of it. Table: which folder
// goes, and how.
TEST_F(FSEventsTest, APathWhoseFoldersAreTakenAwayAndMadeAgainIsStillTold) {
    struct Case {
        const char *name;
        const char *taken;  // under dir
        bool moved;         // renamed away, else removed
        FSEventStreamCreateFlags flags;
    } cases[] = {
        {"parent removed", "/q", false, kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagFileEvents},
        {"grandparent removed", "/p", false, kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagFileEvents},
        {"parent renamed away", "/q", true, kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagFileEvents},
        {"grandparent renamed away", "/p", true, kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagFileEvents},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *old : {"/p", "/q", "/away"}) fs::remove_all(dir + old);
        const std::string target = std::string(c.taken) == "/q" ? dir + "/q/flag" : dir + "/p/q/flag";
        fs::create_directories(fs::path(target).parent_path());
        std::ofstream(target) << "x";
        Recorder r;
        auto stream = FSEventStream::create(r.callback(), {target}, kFSEventStreamEventIdSinceNow, 0.01, c.flags);
        ASSERT_TRUE(stream);
        stream->setDispatchQueue(queue);
        ASSERT_TRUE(stream->start());
        FSEventStreamEventId since = FSEventsGetCurrentEventId();
        // The file first, told (its watch has moved to its folder), then the folder.
        fs::remove(target);
        ASSERT_TRUE(waitUntil([&] { return r.saw(target, kFSEventStreamEventFlagItemRemoved, since); }));
        if (c.moved) fs::rename(dir + c.taken, dir + "/away");
        else fs::remove_all(dir + c.taken);
        fs::create_directories(fs::path(target).parent_path());
        // Each folder's making is told with the same flags as the file's,
        // by a watch that may not have reached the file's folder yet: only
        // what is told once they are all made comes from one that has.
        since = FSEventsGetCurrentEventId();
        std::ofstream(target) << "y";
        EXPECT_TRUE(waitUntil([&] { return r.saw(target, kFSEventStreamEventFlagItemCreated, since); }));
        since = FSEventsGetCurrentEventId();
        fs::remove(target);
        EXPECT_TRUE(waitUntil([&] { return r.saw(target, kFSEventStreamEventFlagItemRemoved, since); }));
        queue->sync([&] { stream->invalidate(); });
    }
}

// Each folder made moves the watch one level down; one made while the watch
// was moving must not leave it stuck above, blind to the rest.
TEST_F(FSEventsTest, APathWhoseParentsAreMadeOneByOneIsStillSeenAppearing) {
    std::string parents = dir;
    for (int level = 0; level < 24; ++level) parents += "/l" + std::to_string(level);
    const std::string target = parents + "/tool";
    Recorder r;
    auto stream = FSEventStream::create(r.callback(), {target}, kFSEventStreamEventIdSinceNow, 0.01,
                                        kFSEventStreamCreateFlagWatchRoot);
    ASSERT_TRUE(stream);
    stream->setDispatchQueue(queue);
    ASSERT_TRUE(stream->start());
    fs::create_directories(parents);
    // Only a watch that reached the last folder sees the file written; write
    // again until it is told, so a watcher still catching up gets its turn.
    EXPECT_TRUE(waitUntil([&] {
        std::ofstream(target, std::ios::app) << "x";
        return r.saw(target, kFSEventStreamEventFlagItemModified);
    }));
    queue->sync([&] { stream->invalidate(); });
}

TEST_F(FSEventsTest, BadPathsAreRefusedAndAnInvalidatedStreamIsSilent) {
    Recorder r;
    EXPECT_FALSE(FSEventStream::create(r.callback(), {}, kFSEventStreamEventIdSinceNow, 0, 0));
    EXPECT_FALSE(FSEventStream::create(r.callback(), {"relative"}, kFSEventStreamEventIdSinceNow, 0, 0));
    EXPECT_FALSE(FSEventStream::create(r.callback(), {"/" + std::string(kMaxPathLength, 'a')}, kFSEventStreamEventIdSinceNow,
                                       0, 0));
    EXPECT_FALSE(FSEventStream::create(r.callback(), std::vector<std::string>(kMaxStreamPaths + 1, "/x"),
                                       kFSEventStreamEventIdSinceNow, 0, 0));
    auto noQueue = FSEventStream::create(r.callback(), {dir}, kFSEventStreamEventIdSinceNow, 0, 0);
    ASSERT_TRUE(noQueue);
    EXPECT_FALSE(noQueue->start()) << "no queue";

    auto stream = FSEventStream::create(r.callback(), {dir}, kFSEventStreamEventIdSinceNow, 0.5, 0);
    stream->setDispatchQueue(queue);
    ASSERT_TRUE(stream->start());
    std::ofstream(dir + "/b") << "x";
    queue->sync([&] { stream->invalidate(); });
    EXPECT_FALSE(stream->start());
    queue->sync([] {});
    EXPECT_TRUE(r.all().empty()) << "nothing after invalidate, not even what was folded";
}

// A start that could not watch its queue (no descriptor was left for it)
// keeps nothing of that try: the next start watches afresh and hears.
TEST_F(FSEventsTest, AStartThatFoundNoDescriptorLeftLeavesTheNextOneWhole) {
#ifdef CORVEL_SANITIZED
    // The sanitizers' own checks open a pipe, and take every object for a
    // bad one while no descriptor is left.
    GTEST_SKIP() << "needs a process with no descriptor left";
#endif
    Recorder r;
    auto stream = FSEventStream::create(r.callback(), {dir}, kFSEventStreamEventIdSinceNow, 0,
                                        kFSEventStreamCreateFlagFileEvents);
    ASSERT_TRUE(stream);
    stream->setDispatchQueue(queue);
    {
        struct rlimit was {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        // The stream's queue takes the one descriptor left; watching it needs another.
        struct rlimit tight = was;
        tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        const bool started = stream->start();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
        ASSERT_FALSE(started);
    }
    ASSERT_TRUE(stream->start());
    std::ofstream(dir + "/c") << "x";
    EXPECT_TRUE(waitUntil([&] { return r.saw(dir + "/c", kFSEventStreamEventFlagItemCreated); }));
    queue->sync([&] { stream->invalidate(); });
}

}  // namespace
