// packagepiped's transfers over a host connection the test plays: ZIP
// streams unpacked and installed, pass-through files of an announced
// length, destinations kept inside the media folder, and one final reply.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/ipc/listener.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/shell/icon_state.h"
#include "platform/value/plist.h"
#include "system/services/packagepiped/package_pipe.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;
namespace reg = platform::appregistry;
using corvel::testing::ArchiveEntry;

// The path of the running test binary, which SetUp puts in the entitlement policy because the
// transfers run inside this very process. readlink writes no terminator, so the string is built
// from the returned length; a failure gives "".
std::string selfPath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

// The host: a setup message, then its bytes in chunks; 0 once they are all
// read, as when the host closes.
struct Host {
    // Left empty, receiveMessage returns 2 instead of 0, which plays a host that never sends its
    // setup message.
    std::optional<Value> setup;
    std::vector<std::string> chunks;
    // Counts the chunks handed out, not the calls: a read that finds nothing left returns 0 and
    // leaves it as it is.
    size_t reads = 0;
    std::vector<Value> replies;
    bool disconnected = false;
    // Called before each read with its index.
    std::function<void(size_t)> beforeRead;

    // The callbacks hold a plain pointer to this Host, so it must stay in place and outlive the
    // transfer that uses them.
    sys::pp_transport transport() {
        sys::pp_transport t;
        t.receiveMessage = [this](Value *m) {
            if (!setup) return 2;
            *m = *setup;
            return 0;
        };
        t.receive = [this](void *buffer, size_t size) -> ssize_t {
            // Runs ahead of the end check, so the hook is also called for a read that finds no
            // chunks left, with the index equal to the number of chunks.
            if (beforeRead) beforeRead(reads);
            if (reads >= chunks.size()) return 0;
            const std::string &c = chunks[reads++];
            // A chunk is copied whole and no remainder is kept for the next read, so tests must
            // supply chunks no longer than the caller's buffer.
            EXPECT_LE(c.size(), size);
            std::memcpy(buffer, c.data(), c.size());
            return static_cast<ssize_t>(c.size());
        };
        t.send = [this](const Value &m) {
            replies.push_back(m);
            return true;
        };
        t.socket = [] { return 3; };
        t.disconnect = [this] { disconnected = true; };
        return t;
    }
    // The final reply, checking there is exactly one.
    Value final() const {
        // Progress messages carry neither key and are passed over. With no final reply the result
        // stays a null Value and the count of 0 fails the expectation.
        Value last;
        int finals = 0;
        for (const Value &r : replies)
            if (r.get("Error") || r.get("Status")) {
                ++finals;
                last = r;
            }
        EXPECT_EQ(finals, 1);
        return last;
    }
};

// Cuts the bytes into pieces of the given size, the last one shorter: 2500000 bytes at the default
// size give 1048576, 1048576 and 402848. Empty input gives no chunks, and size must be above 0 for
// the loop to advance.
std::vector<std::string> chunked(const std::string &bytes, size_t size = sys::kPackagePipeBufferSize) {
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
    return out;
}

class PackagePipe : public ::testing::Test {
  protected:
    void SetUp() override {
        // The install entitlement is granted to the test's own executable, and the policy is
        // written before the registry server that the installs go to is created.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), {{reg::kInstallEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(reg::kServiceName, nullptr);
        ASSERT_TRUE(listener);
        server_ = reg::AppRegistryServer::createWithListener(listener);
        media_ = platform::paths::resolve(sys::kPackagePipeMediaFolder);
        fs::create_directories(media_);
    }
    void TearDown() override {
        // A failed assertion in SetUp returns early and leaves the server null, yet TearDown still
        // runs.
        if (server_) server_->cancel();
    }
    std::string zip(const std::vector<ArchiveEntry> &entries) {
        // Each call writes the same file again. The callers get the bytes rather than the path, so
        // archives made earlier in a test are unaffected.
        const std::string path = root_.path() + "/archive.zip";
        EXPECT_TRUE(corvel::testing::writeArchive(path, corvel::testing::ArchiveKind::kZip, entries));
        return corvel::testing::readFile(path);
    }
    // A minimal installable app: one bundle folder whose property list holds just an identifier.
    // The optional data file goes last and serves to make the stream long.
    std::string appZip(const std::string &big = "") {
        std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                            "<string>com.example.piped</string></dict></plist>";
        std::vector<ArchiveEntry> entries = {{"Payload/", "", ArchiveEntry::Kind::kDirectory},
                                             {"Payload/Piped.app/", "", ArchiveEntry::Kind::kDirectory},
                                             {"Payload/Piped.app/Info.plist", plist}};
        if (!big.empty()) entries.push_back({"Payload/Piped.app/Data.bin", big});
        return zip(entries);
    }
    // Serves the connection on the calling thread, so every reply has been recorded by the time
    // final() counts them.
    Value run(Host &host) {
        sys::pp_serve(host.transport(), dict({{"HostgateCheckinClientName", Value("test-host")}}));
        return host.final();
    }

    // Declared first, so it is destroyed last, after the registry server has been released.
    corvel::testing::TempRoot root_;
    std::shared_ptr<reg::AppRegistryServer> server_;
    std::string media_;
};

TEST_F(PackagePipe, AZipStreamedInChunksLandsUnpackedAndIsInstalledWithProgress) {
    // Random bytes barely compress, so the archive stays above 3 MiB and needs several reads. The
    // fixed seed gives the same bytes on every run.
    std::string big(3 * 1048576 + 17, '\0');
    std::mt19937 random(62);
    for (auto &ch : big) ch = static_cast<char>(random());
    Host host;
    host.setup = dict({{"MediaSubdir", Value("PublicStaging/Piped")},
                       {"InstallTransferredDirectory", Value(true)},
                       {"HomedeckIconLayoutData", Value(platform::Bytes{1, 2, 3})}});
    host.chunks = chunked(appZip(big));
    // Guards the premise of the test: with a single chunk nothing would be shown about unpacking
    // across reads.
    ASSERT_GT(host.chunks.size(), 1u);
    EXPECT_EQ(run(host), dict({{"Status", Value("DataComplete")}}));
    // The first reply must be progress, which shows that it was sent ahead of the final status and
    // not merely at some point.
    EXPECT_TRUE(host.replies.front().get("InstallProgressDict")) << host.replies.front().description();
    EXPECT_EQ(corvel::testing::readFile(media_ + "/PublicStaging/Piped/Payload/Piped.app/Data.bin"), big);
    auto installed = reg::applicationForBundleID("com.example.piped");
    ASSERT_TRUE(installed);
    EXPECT_EQ(platform::shell::recordedIconState(), (platform::Bytes{1, 2, 3}));
}

TEST_F(PackagePipe, ADestinationThatExistedIsReplacedAndAFinishedArchiveStopsTheReading) {
    fs::create_directories(media_ + "/Stage/Old");
    std::ofstream(media_ + "/Stage/Old/stale") << "stale";
    Host host;
    host.setup = dict({{"MediaSubdir", Value("Stage/Old")}});
    // The archive is complete within the first chunk. The two that follow are not part of it and
    // would raise the read count to 2 or 3 if they were asked for.
    host.chunks = {zip({{"fresh.txt", "fresh"}}), std::string(4096, 'x'), std::string(4096, 'y')};
    EXPECT_EQ(run(host), dict({{"Status", Value("DataComplete")}}));
    EXPECT_EQ(host.reads, 1u) << "the extractor said done: nothing more is read";
    EXPECT_FALSE(fs::exists(media_ + "/Stage/Old/stale"));
    EXPECT_EQ(corvel::testing::readFile(media_ + "/Stage/Old/fresh.txt"), "fresh");
}

TEST_F(PackagePipe, PassThroughWritesTheAnnouncedLengthAndRefusesMoreOrLess) {
    struct Case {
        const char *what;
        Value announced;
        std::vector<std::string> chunks;
        // Null stands for success; otherwise this is the error code expected in the reply.
        const char *final;
        bool kept;
    };
    // Ten bytes against an announced 4 are refused outright, not cut to 4, and four bytes against
    // 10 leave no partial file. A real 10.0 counts as 10, while UINT64_MAX does not fit a signed
    // 64-bit length and must not turn into a negative one.
    std::vector<Case> cases = {
        {"exact", Value(int64_t{10}), {"01234", "56789"}, nullptr, true},
        {"longer", Value(int64_t{4}), {"0123456789"}, "ExtractionFailed", false},
        {"the host closes early", Value(int64_t{10}), {"0123"}, "ExtractionFailed", false},
        {"a length sent as a real", Value(10.0), {"01234", "56789"}, nullptr, true},
        {"a length past the signed range", Value(uint64_t{UINT64_MAX}), {"0123456789"}, "ExtractionFailed", false},
    };
    for (const auto &c : cases) {
        Host host;
        host.setup = dict({{"MediaSubdir", Value("Files/one.bin")}, {"PassThroughFileWithLength", Value(c.announced)}});
        host.chunks = c.chunks;
        Value final = run(host);
        const Value expected = c.final ? dict({{"Error", Value(c.final)}}) : dict({{"Status", Value("DataComplete")}});
        EXPECT_EQ(final, expected) << c.what;
        EXPECT_EQ(fs::exists(media_ + "/Files/one.bin"), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(corvel::testing::readFile(media_ + "/Files/one.bin"), "0123456789");
        }
        // Each case has to start without the file, or a leftover from the one before could pass
        // for a kept file. The error code overload keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove_all(media_ + "/Files", ec);
    }
}

TEST_F(PackagePipe, DestinationsOutsideTheMediaFolderAreInvalid) {
    // The sibling's path begins with the media folder's own path as text, so a bare string prefix
    // comparison would take it for something inside.
    const std::string sibling = platform::paths::resolve("/var/mobile/MediaEvil");
    fs::create_directories(sibling);
    fs::create_symlink(sibling, media_ + "/link");
    // The order matters: "link/inside" needs the symlink still in place, and the "link" case after
    // it replaces that symlink with a real folder. "a/../../MediaEvil" climbs out only midway, and
    // "" and "/" name no component at all.
    for (const char *subdir : {"../MediaEvil", "link/inside", "link", "a/../../MediaEvil", "", "/"}) {
        Host host;
        host.setup = dict({{"MediaSubdir", Value(subdir)}});
        host.chunks = {zip({{"x.txt", "x"}})};
        Value final = run(host);
        if (std::string(subdir) == "link") {
            // The link itself is what is at the destination: it is removed, never followed.
            EXPECT_EQ(final, dict({{"Status", Value("DataComplete")}})) << subdir;
            EXPECT_FALSE(fs::is_symlink(media_ + "/link"));
        } else {
            EXPECT_EQ(final, dict({{"Error", Value("InvalidPath")}})) << subdir;
        }
        // Checked after each case, so a write that escaped is caught even where the reply looked
        // right.
        EXPECT_TRUE(fs::is_empty(sibling)) << subdir;
    }
}

TEST_F(PackagePipe, SetupFailuresAndInstallFailuresAnswerOnce) {
    struct Case {
        const char *what;
        std::optional<Value> setup;
        const char *error;
    };
    // These hosts supply no chunks, so the answer has to come from the setup message alone. A
    // missing subdirectory and one of the wrong type get the same code.
    std::vector<Case> cases = {
        {"no setup", std::nullopt, "NoInitialMessage"},
        {"no subdir", dict({{"Other", Value(true)}}), "MalformedSetupMessage"},
        {"subdir not a string", dict({{"MediaSubdir", Value(int64_t(4))}}), "MalformedSetupMessage"},
    };
    for (const auto &c : cases) {
        Host host;
        host.setup = c.setup;
        EXPECT_EQ(run(host), dict({{"Error", Value(c.error)}})) << c.what;
    }
    // An archive without an app fails to install and is removed.
    Host noApp;
    noApp.setup = dict({{"MediaSubdir", Value("Stage/NoApp")}, {"InstallTransferredDirectory", Value(true)}});
    // The archive itself unpacks without trouble, so the error can come only from the install
    // step, and the folder already unpacked has to go.
    noApp.chunks = {zip({{"readme.txt", "no app"}})};
    EXPECT_EQ(run(noApp), dict({{"Error", Value("InstallationFailed")}}));
    EXPECT_FALSE(fs::exists(media_ + "/Stage/NoApp"));
    // A broken archive.
    Host broken;
    broken.setup = dict({{"MediaSubdir", Value("Stage/Broken")}});
    // Opens with the signature of a ZIP local file header and continues as plain text, so it looks
    // like an archive at first and fails while being unpacked.
    broken.chunks = {"PK\x03\x04 this is no zip at all"};
    EXPECT_EQ(run(broken), dict({{"Error", Value("ExtractionFailed")}}));
    EXPECT_FALSE(fs::exists(media_ + "/Stage/Broken"));
    // The policy forbids installs.
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureAppInstallationAllowed, false));
    // Placed after the case without an app, which expects InstallationFailed and therefore needs
    // installs still allowed.
    Host forbidden;
    forbidden.setup = dict({{"MediaSubdir", Value("Stage/App")}, {"InstallTransferredDirectory", Value(true)}});
    forbidden.chunks = {appZip()};
    EXPECT_EQ(run(forbidden), dict({{"Error", Value("InstallationProhibited")}}));
    EXPECT_FALSE(fs::exists(media_ + "/Stage/App"));
}

// A second host's transfer at, above or beneath a destination still being
// received is refused; the first lands whole, and the destination is free
// again once it has answered.
TEST_F(PackagePipe, ASecondTransferOverADestinationBeingReceivedIsRefused) {
    std::string firstText;
    for (int i = 0; i < 40; ++i) firstText += "first " + std::to_string(i) + "\n";
    const std::string first = zip({{"first.txt", firstText}});
    // The first half cannot hold the complete archive, so the first transfer is still unfinished
    // when it asks for its second chunk. With an odd size the second half takes the extra byte.
    const std::vector<std::string> halves = {first.substr(0, first.size() / 2), first.substr(first.size() / 2)};
    const std::string second = zip({{"second.txt", "second"}});
    struct Case {
        const char *what;
        Value setupA;
        std::vector<std::string> chunksA;
        Value setupB;
        std::vector<std::string> chunksB;
        // The path beneath the media folder to check once both transfers have answered, and the
        // first host's content that must be found there.
        std::string landed, expected;
    };
    // The second destination equals the first in two cases, is its parent in the third and its
    // child in the fourth, so the check has to work on whole path components in both directions.
    const std::vector<Case> cases = {
        {"one pass-through file",
         dict({{"MediaSubdir", Value("Files/one.bin")}, {"PassThroughFileWithLength", Value(int64_t{10})}}),
         {"01234", "56789"},
         dict({{"MediaSubdir", Value("Files/one.bin")}, {"PassThroughFileWithLength", Value(int64_t{3})}}),
         {"abc"},
         "Files/one.bin",
         "0123456789"},
        {"one archive folder", dict({{"MediaSubdir", Value("Stage/Same")}}),
         halves, dict({{"MediaSubdir", Value("Stage/Same")}}),
         {second}, "Stage/Same/first.txt", firstText},
        {"the folder above", dict({{"MediaSubdir", Value("Stage/Outer/Inner")}}),
         halves, dict({{"MediaSubdir", Value("Stage/Outer")}}),
         {second}, "Stage/Outer/Inner/first.txt", firstText},
        {"a file beneath", dict({{"MediaSubdir", Value("Stage/Up")}}),
         halves,
         dict({{"MediaSubdir", Value("Stage/Up/first.txt")}, {"PassThroughFileWithLength", Value(int64_t{3})}}),
         {"abc"}, "Stage/Up/first.txt", firstText},
    };
    for (const auto &c : cases) {
        std::mutex m;
        std::condition_variable cv;
        bool midway = false, secondDone = false;
        Host a;
        a.setup = c.setupA;
        a.chunks = c.chunksA;
        // The first host pauses after its first chunk until the second has been answered.
        a.beforeRead = [&](size_t read) {
            // Index 1 is the second read: by then the first transfer has taken its destination and
            // received one chunk. The first transfer has to reach this read, or the main thread
            // would wait for midway without end.
            if (read != 1) return;
            std::unique_lock<std::mutex> lock(m);
            midway = true;
            cv.notify_all();
            // Waiting releases the mutex, which lets the main thread see midway and later set
            // secondDone.
            cv.wait(lock, [&] { return secondDone; });
        };
        std::thread firstTransfer([&] { sys::pp_serve(a.transport(), dict({{"HostgateCheckinClientName", Value("a")}})); });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return midway; });
        }
        Host b;
        b.setup = c.setupB;
        b.chunks = c.chunksB;
        // Runs to its end on this thread while the first transfer is parked inside its receive
        // callback, so the two really overlap.
        Value finalB = run(b);
        {
            std::lock_guard<std::mutex> lock(m);
            secondDone = true;
            cv.notify_all();
        }
        // The first host's replies are filled by the other thread without a lock, so they may be
        // read only after the join.
        firstTransfer.join();
        EXPECT_EQ(finalB, dict({{"Error", Value("DestinationExists")}})) << c.what;
        EXPECT_EQ(a.final(), dict({{"Status", Value("DataComplete")}})) << c.what;
        EXPECT_EQ(corvel::testing::readFile(media_ + "/" + c.landed), c.expected) << c.what;
        // Answered, the first no longer holds its destination.
        Host again;
        // The same setup and bytes that were just refused now succeed, which shows that the
        // refusal came from the overlap and not from the request itself.
        again.setup = c.setupB;
        again.chunks = c.chunksB;
        EXPECT_EQ(run(again), dict({{"Status", Value("DataComplete")}})) << c.what;
        std::error_code ec;
        fs::remove_all(media_ + "/Files", ec);
        fs::remove_all(media_ + "/Stage", ec);
    }
}

TEST(PackagePipeComponents, OnlyPlainNamesBeneathTheMediaFolder) {
    // Empty and "." components are dropped rather than refused.
    EXPECT_EQ(sys::pp_destination_components("a//b/./c"), (std::vector<std::string>{"a", "b", "c"}));
    // Refused although it would resolve to "b" inside the folder: ".." is never evaluated, just
    // rejected.
    EXPECT_FALSE(sys::pp_destination_components("a/../b"));
    EXPECT_FALSE(sys::pp_destination_components(""));
    // The explicit length of 3 keeps the null byte in the string. Treated as a C string it would
    // end after "a" and pass for a plain name.
    EXPECT_FALSE(sys::pp_destination_components(std::string("a\0b", 3)));
}

}  // namespace
