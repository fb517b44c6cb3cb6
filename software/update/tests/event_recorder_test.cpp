// Update-metrics events: the install tracked across the restart, the event
// records and their files, the post-update report and the erasure of the
// install state.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/update/event_recorder.h"
#include "software/update/nvram_store.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
using platform::Value;
using Dictionary = Value::Dictionary;
namespace fs = std::filesystem;

Value bytes(const std::string &s) { return Value(platform::Bytes(s.begin(), s.end())); }

mode_t modeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class EventRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        fs::remove_all(platform::paths::resolve("/var/db/UpdateMetrics"));
        fs::remove_all(platform::paths::resolve("/private/var/mobile/Library/UserConfigurationProfiles"));
        fs::remove_all(platform::paths::resolve("/private/var/DiroziDurevivoDerazi"));
        platform::prefs::removeValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey);
        platform::prefs::removeValue(kUpdateMetricsDomain, kUpdateMetricsContextKey);
        setFacts({});
        set_nvram_store(store_);
    }
    void TearDown() override {
        set_nvram_store(nullptr);
        setFacts({});
    }

    static void setFacts(const Dictionary &facts) {
        const std::string path = platform::paths::resolve("/etc/corvel/device-facts.plist");
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(facts), platform::plist::Format::Xml));
    }
    static std::string eventFolder() { return platform::paths::resolve("/var/db/UpdateMetrics/Events"); }
    static std::string infoFile() { return platform::paths::resolve("/var/db/UpdateMetrics/ota-info.plist"); }
    static std::vector<Dictionary> events() {
        std::vector<Dictionary> found;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(eventFolder(), ec)) {
            if (entry.path().filename().string()[0] == '.') continue;
            auto v = platform::plist::readFile(entry.path().string());
            if (v && v->asDictionary()) found.push_back(*v->asDictionary());
        }
        return found;
    }
    static std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(eventFolder(), ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static void writeInfo(const Dictionary &info) {
        fs::create_directories(fs::path(infoFile()).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(infoFile(), Value(info), platform::plist::Format::Xml));
    }
    static Value assetWith(const Dictionary &attributes) { return Value(attributes); }

    std::shared_ptr<MemoryNvramStore> store_ = std::make_shared<MemoryNvramStore>();
};

TEST_F(EventRecorderTest, StartRecordingTakesAnHttpsServiceAddressOrStaysIdle) {
    struct Case {
        const char *name;
        Value preference;  // null: none
        Dictionary asset;
        const char *base;  // null: recording stays off
    } cases[] = {
        {"no build", Value("https://pref.example"), {{"_EventRecordingServiceURL", Value("https://asset.example")}},
         nullptr},
        {"the preference wins", Value("https://pref.example"),
         {{"Build", Value("2B7")}, {"_EventRecordingServiceURL", Value("https://asset.example")}},
         "https://pref.example"},
        {"the asset's address", Value(), {{"Build", Value("2B7")}, {"_EventRecordingServiceURL", Value("https://asset.example")}},
         "https://asset.example"},
        {"no address", Value(), {{"Build", Value("2B7")}}, nullptr},
        {"not a string", Value(int64_t(7)), {{"Build", Value("2B7")}}, nullptr},
        {"plain http", Value("http://pref.example"), {{"Build", Value("2B7")}}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(platform::paths::resolve("/var/db/UpdateMetrics"));
        if (c.preference.isNull())
            platform::prefs::removeValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey);
        else
            ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey, c.preference));
        auto recorder = UMEventRecorder::initWithOptions(nullptr);
        recorder->startRecordingInstall(assetWith(c.asset));
        EXPECT_EQ(fs::exists(infoFile()), c.base != nullptr);
        if (!c.base) {
            EXPECT_FALSE(recorder->baseServerURL());
            EXPECT_FALSE(recorder->uuid());
            continue;
        }
        EXPECT_EQ(recorder->baseServerURL().value_or(""), c.base);
        EXPECT_EQ(recorder->_serverURL().value_or(""), std::string(c.base) + "/2/psr_ota");
        ASSERT_TRUE(recorder->uuid());
        EXPECT_TRUE(Value::Uuid::fromString(*recorder->uuid()));
        auto info = platform::plist::readFile(infoFile());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->get("UUID")->stringValue(), *recorder->uuid());
        EXPECT_EQ(info->get("Submission URL")->stringValue(), c.base);
        EXPECT_EQ(info->get("Target OS Version")->stringValue(), "2B7");
        EXPECT_EQ(modeOf(infoFile()), 0644u);
        // A second recorder finds the install from the file.
        auto again = UMEventRecorder::initWithOptions(nullptr);
        EXPECT_EQ(again->uuid(), recorder->uuid());
        EXPECT_EQ(again->targetOSVersion().value_or(""), "2B7");
    }
}

TEST_F(EventRecorderTest, EventsAreFilesOfTheDaemonWithTheDevicesState) {
    setFacts({{"DeviceClass", Value("Wristlet")},
              {"HWModelStr", Value("N27aAP")},
              {"BuildVersion", Value("1A100")},
              {"ReleaseType", Value("Internal")},
              {"BatteryCurrentCapacity", Value(int64_t(42))},
              {"DiskUsage", Value(Dictionary{{"TotalDiskCapacity", Value(int64_t(1048575))},
                                             {"TotalDataCapacity", Value(int64_t(3 * 1048576 + 5))}})}});
    ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey, Value("https://events.example")));
    ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kUpdateMetricsContextKey, Value("lab")));
    auto recorder = UMEventRecorder::initWithOptions(nullptr);
    recorder->startRecordingInstall(assetWith({{"Build", Value("2B7")}, {"BrainVersion", Value("9.1")}}));
    // Two events in one millisecond differ only in the counter.
    auto clock = platform::dispatch::TestClock::install();
    const Value info(Dictionary{{"installTonight", Value(int64_t(1))}, {"event", Value("overwritten")}});
    recorder->recordEventInformation("downloadStarted", &info);
    recorder->recordEventInformation("downloadStarted", nullptr);
    clock.reset();

    const auto names = eventNames();
    ASSERT_EQ(names.size(), 2u);
    const std::string stem = *recorder->uuid() + "-downloadStarted-";
    EXPECT_EQ(names[0].rfind(stem, 0), 0u);
    EXPECT_EQ(names[0].substr(names[0].size() - 8), "-0.plist");
    EXPECT_EQ(names[1].substr(names[1].size() - 8), "-1.plist");
    EXPECT_EQ(names[0].substr(0, names[0].size() - 8), names[1].substr(0, names[1].size() - 8));
    EXPECT_EQ(modeOf(eventFolder()), 0755u);
    EXPECT_EQ(modeOf(eventFolder() + "/" + names[0]), 0644u);
    EXPECT_TRUE(recorder->installTonight().value_or(false));

    auto file = platform::plist::readFile(eventFolder() + "/" + names[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get("Install Id")->stringValue(), *recorder->uuid());
    EXPECT_EQ(file->get("Submission URL")->stringValue(), "https://events.example/2/psr_ota");
    const Value &r = *file->get("Event Data");
    EXPECT_EQ(r.get("reportVersion")->intValue(), 1);
    EXPECT_EQ(r.get("type")->stringValue(), "ota");
    EXPECT_EQ(r.get("deviceModel")->stringValue(), "N27aAP");
    EXPECT_EQ(r.get("currentOSVersion")->stringValue(), "1A100");
    EXPECT_EQ(r.get("currentOSType")->stringValue(), "Internal");
    EXPECT_EQ(r.get("targetOSVersion")->stringValue(), "2B7");
    EXPECT_EQ(r.get("context")->stringValue(), "lab");
    EXPECT_EQ(r.get("brainVersion")->stringValue(), "9.1");
    EXPECT_EQ(r.get("batteryLevel")->intValue(), 42);
    EXPECT_EQ(r.get("storageCapacity")->intValue(), 0);  // 1,048,575 bytes
    EXPECT_EQ(r.get("dataFsCapacity")->intValue(), 3);
    EXPECT_GE(r.get("uptime")->intValue(), 0);
    EXPECT_EQ(r.get("event")->stringValue(), "downloadStarted");  // the name wins over the caller's entry
    EXPECT_FALSE(r.get("eventTime")->stringValue().empty());
}

TEST_F(EventRecorderTest, MissingFactsAndDisabledRecordingAreHandled) {
    struct Case {
        const char *name;
        Value diskUsage;
        const char *storage;  // "unknown" or a number's text
    } cases[] = {{"no dictionary", Value("full"), "unknown"},
                 {"past 2^63 bytes", Value(Dictionary{{"TotalDiskCapacity", Value(uint64_t(1) << 63)}}), "8796093022208"}};
    ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey, Value("https://e.example")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setFacts({{"DiskUsage", c.diskUsage}, {"ReleaseType", Value(int64_t(3))}, {"HWModelStr", Value(int64_t(1))}});
        auto recorder = UMEventRecorder::initWithOptions(nullptr);
        recorder->startRecordingInstall(assetWith({{"Build", Value("2B7")}}));
        const Dictionary r = recorder->_eventRecord("x", nullptr);
        const Value &storage = r.at("storageCapacity");
        EXPECT_EQ(storage.isString() ? storage.stringValue() : std::to_string(storage.intValue()), c.storage);
        EXPECT_EQ(r.at("currentOSType").stringValue(), "user");
        EXPECT_EQ(r.at("deviceModel").stringValue(), "unknown");
        recorder->stopRecordingInstall();
    }
    // With recording off an event is dropped and nothing is written.
    platform::prefs::removeValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey);
    auto off = UMEventRecorder::initWithOptions(nullptr);
    off->recordEventInformation("lost", nullptr);
    EXPECT_TRUE(eventNames().empty());
}

TEST_F(EventRecorderTest, MountPointsAreMeasuredThemselves) {
    setFacts({{"DiskUsage", Value("not asked")}});
    const Value options(Dictionary{{"DataPartitionMountPath", Value("/private/var")}});
    auto recorder = UMEventRecorder::initWithOptions(&options);
    const Dictionary r = recorder->_eventRecord("x", nullptr);
    ASSERT_TRUE(r.at("dataFsCapacity").isInt());
    EXPECT_GT(r.at("dataFsCapacity").intValue(), 0);
    EXPECT_GE(r.at("dataFsCapacity").intValue(), r.at("dataFsFree").intValue());
    EXPECT_EQ(r.at("systemFsCapacity").intValue(), 0);
    EXPECT_EQ(r.at("storageCapacity").intValue(), r.at("dataFsCapacity").intValue());
    // The support folder follows the data mount point.
    EXPECT_EQ(recorder->_eventDirectory(), platform::paths::resolve("/private/var/db/UpdateMetrics/Events"));
}

TEST_F(EventRecorderTest, CommitWritesTheInstallToNvramAndSyncsIt) {
    setFacts({{"BuildVersion", Value("1A100")}});
    ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey, Value("https://e.example")));
    auto recorder = UMEventRecorder::initWithOptions(nullptr);
    recorder->commitMetadataToPersistentStorage();  // nothing tracked: nothing written
    EXPECT_TRUE(store_->variables_.empty());
    recorder->startRecordingInstall(assetWith({{"Build", Value("2B7")}}));
    recorder->setInstallTonight(true);
    store_->variables_["ota-context"] = bytes("old");
    recorder->commitMetadataToPersistentStorage();
    auto text = [&](const char *name) {
        auto it = store_->variables_.find(name);
        if (it == store_->variables_.end()) return std::string("(none)");
        return std::string(it->second.asData()->begin(), it->second.asData()->end());
    };
    EXPECT_EQ(text("ota-uuid"), *recorder->uuid());
    EXPECT_EQ(text("ota-submission-url"), "https://e.example");
    EXPECT_EQ(text("ota-os-version"), "2B7");
    EXPECT_EQ(text("ota-original-os-version"), "1A100");
    EXPECT_EQ(text("ota-install-tonight"), "1");
    EXPECT_EQ(text("ota-context"), "(none)");  // no context: deleted
    EXPECT_EQ(text("ota-brain-version"), "(none)");
    EXPECT_EQ(store_->syncs_, 1);
    // The NVRAM copy alone is enough for the next boot's recorder.
    fs::remove(infoFile());
    auto next = UMEventRecorder::initWithOptions(nullptr);
    EXPECT_EQ(next->uuid(), recorder->uuid());
    EXPECT_EQ(next->baseServerURL().value_or(""), "https://e.example");
}

TEST_F(EventRecorderTest, ThePostUpdateEventReportsTheResultAndErasesTheInstall) {
    struct Case {
        const char *name;
        const char *running;        // build after the restart
        bool nvramUuid;             // "ota-uuid" survived in NVRAM
        const char *result;         // "ota-result", or null
        bool diagnostics;           // the profile allows diagnostic submission
        const char *wantResult, *wantReason;  // reason null: absent
    } cases[] = {
        {"result set", "2B7", true, "failed;ZUV 12", true, "failed;ZUV 12", "reason"},
        {"target build, uuid, no result", "2B7", true, nullptr, false, "unexpected error",
         "no result set in NVRAM after update"},
        {"target build, file only", "2B7", false, nullptr, true, "OTA update not performed", nullptr},
        {"another build", "1A100", true, nullptr, false, "unexpected error",
         "no result set in NVRAM reporting from non-target OS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(platform::paths::resolve("/var/db/UpdateMetrics"));
        setFacts({{"BuildVersion", Value(c.running)}});
        writeInfo({{"UUID", Value("11111111-2222-3333-4444-555555555555")},
                   {"Submission URL", Value("https://e.example")},
                   {"Target OS Version", Value("2B7")}});
        store_->variables_ = {{"ota-install-tonight", bytes("1")},
                              {"ota-breadcrumbs", bytes("a>b")},
                              {"OTA-pre-conversion", bytes("pre")},
                              {"ota-outcome", bytes("done")},
                              {"ota-failure-reason", bytes("reason")},
                              {"unrelated", bytes("kept")}};
        if (c.nvramUuid) store_->variables_["ota-uuid"] = bytes("11111111-2222-3333-4444-555555555555");
        if (c.result) store_->variables_["ota-result"] = bytes(c.result);
        const std::string profile =
            platform::paths::resolve("/private/var/mobile/Library/UserConfigurationProfiles/EffectiveUserSettings.plist");
        fs::remove_all(fs::path(profile).parent_path());
        if (c.diagnostics) {
            fs::create_directories(fs::path(profile).parent_path());
            Dictionary allow{{"value", Value(true)}};
            Dictionary restricted{{"allowDiagnosticSubmission", Value(allow)}};
            ASSERT_TRUE(platform::plist::writeFileAtomically(
                profile, Value(Dictionary{{"restrictedBool", Value(restricted)}}), platform::plist::Format::Xml));
        }
        EXPECT_EQ(UMEventRecorder::diagnosticsAndUsageAllowed(std::nullopt), c.diagnostics);

        auto recorder = UMEventRecorder::initWithOptions(nullptr);
        recorder->recordPostUpdateEvent("updateFinished");
        const auto found = events();
        ASSERT_EQ(found.size(), 1u);
        const Value &r = found[0].at("Event Data");
        EXPECT_EQ(r.get("event")->stringValue(), "updateFinished");
        EXPECT_EQ(r.get("result")->stringValue(), c.wantResult);
        if (c.wantReason) {
            ASSERT_TRUE(r.get("failureReason"));
            EXPECT_EQ(r.get("failureReason")->stringValue(), c.wantReason);
        } else {
            EXPECT_FALSE(r.get("failureReason"));
        }
        EXPECT_EQ(r.get("breadcrumbs")->stringValue(), "a>b");
        ASSERT_TRUE(r.get("installTonight"));
        EXPECT_TRUE(r.get("installTonight")->isBool());
        EXPECT_TRUE(r.get("installTonight")->boolValue());
        EXPECT_EQ(bool(r.get("preConv")), c.diagnostics);
        EXPECT_EQ(r.get("otaOutcome")->stringValue(), "done");
        EXPECT_EQ(found[0].at("Install Id").stringValue(), "11111111-2222-3333-4444-555555555555");
        // The install state is gone; the checkpoints and other variables stay.
        EXPECT_FALSE(fs::exists(infoFile()));
        EXPECT_FALSE(recorder->uuid());
        EXPECT_FALSE(store_->variables_.count("ota-uuid"));
        EXPECT_FALSE(store_->variables_.count("ota-breadcrumbs"));
        EXPECT_TRUE(store_->variables_.count("ota-outcome"));
        EXPECT_TRUE(store_->variables_.count("unrelated"));
    }
}

TEST_F(EventRecorderTest, NoInstallMeansNoPostUpdateEventAndNothingErased) {
    store_->variables_ = {{"ota-result", bytes("success")}};
    auto recorder = UMEventRecorder::initWithOptions(nullptr);
    recorder->recordPostUpdateEvent("updateFinished");
    EXPECT_TRUE(eventNames().empty());
    EXPECT_TRUE(store_->variables_.count("ota-result"));
}

TEST_F(EventRecorderTest, ANewInstallReportsTheUnfinishedOne) {
    ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey, Value("https://e.example")));
    auto recorder = UMEventRecorder::initWithOptions(nullptr);
    recorder->startRecordingInstall(assetWith({{"Build", Value("2B7")}}));
    const std::string first = *recorder->uuid();
    recorder->startRecordingInstall(assetWith({{"Build", Value("2B8")}}));
    const auto found = events();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("Event Data").get("event")->stringValue(), "incompleteInstall");
    EXPECT_EQ(found[0].at("Install Id").stringValue(), first);
    EXPECT_NE(recorder->uuid().value_or(first), first);
    EXPECT_EQ(recorder->targetOSVersion().value_or(""), "2B8");
}

TEST_F(EventRecorderTest, TheProcessRecorderIsMadeOnceWithTheFirstOptions) {
    const Value first(Dictionary{{"DataPartitionMountPath", Value("/private/var")}});
    const Value second(Dictionary{{"DataPartitionMountPath", Value("/elsewhere")}});
    auto a = UMEventRecorder::recorderWithOptions(&first);
    auto b = UMEventRecorder::recorderWithOptions(&second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(UMEventRecorder::recorder(), a);
    EXPECT_EQ(a->dataMountPoint().value_or(""), "/private/var");
}

}  // namespace
