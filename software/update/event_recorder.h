#pragma once
// Update-metrics events: small records of how a system update went, each
// with the device's state at that moment, kept as one file per event in an
// event folder on the data volume until the upload half (event_upload.cpp)
// has sent them. An install is tracked across the restart that applies it
// by an install-information file and a set of NVRAM variables; after the
// restart the post-update event reads the update's result from NVRAM, adds
// the update checkpoints and erases the install state.
//
// The event folder and its files belong to the daemon (0755 and 0644): a
// file anybody could plant there would be posted to the address it names.
// For the same reason only HTTPS addresses are taken as the service's, and
// an event is posted only to an HTTPS address under the configured base.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

class UMEventSubmitter;

inline constexpr const char *kUpdateMetricsDomain = "com.ovrin.UpdateMetrics";
inline constexpr const char *kEventRecordingServiceURLKey = "EventRecordingServiceURL";
inline constexpr const char *kUpdateMetricsContextKey = "Context";

class UMEventRecorder : public std::enable_shared_from_this<UMEventRecorder> {
  public:
    using Dictionary = platform::Value::Dictionary;

    // The process's recorder, made once by the first call; later options
    // are ignored.
    static std::shared_ptr<UMEventRecorder> recorder();
    static std::shared_ptr<UMEventRecorder> recorderWithOptions(const platform::Value *options);
    // Whether the user allows diagnostic submission (the effective user
    // settings under the mount point, "/private/var" when none).
    static bool diagnosticsAndUsageAllowed(const std::optional<std::string> &mountPoint);

    // A recorder of its own (the process's one is recorder()): options
    // "SystemPartitionMountPath", "DataPartitionMountPath" (device paths)
    // and "AdditionalEventAttributes".
    static std::shared_ptr<UMEventRecorder> initWithOptions(const platform::Value *options);
    ~UMEventRecorder();

    // Recording.
    void startRecordingInstall(const platform::Value &assetAttributes);
    void stopRecordingInstall();
    void recordEventInformation(const std::string &event, const platform::Value *information);
    void recordEventInformationInstallIsComplete(const std::string &event, const platform::Value *information,
                                                 bool installIsComplete);
    void recordPostUpdateEvent(const std::string &event);
    void commitMetadataToPersistentStorage();

    // Upload (event_upload.cpp). Options: "ProxySettings",
    // "URLSessionDelegate" (accepted, see the submitter).
    void submitEventsInBackground(bool background);
    void submitEventsInBackgroundWithOptions(bool background, const platform::Value *options);
    void submitEvents();

    // Properties.
    const std::string &installType() const { return installType_; }
    const std::optional<std::string> &uuid() const { return uuid_; }
    const std::optional<std::string> &baseServerURL() const { return baseServerURL_; }
    const std::optional<std::string> &targetOSVersion() const { return targetOSVersion_; }
    const std::optional<std::string> &context() const { return context_; }
    const std::optional<std::string> &brainVersion() const { return brainVersion_; }
    void setBrainVersion(std::optional<std::string> version) { brainVersion_ = std::move(version); }
    std::optional<bool> installTonight() const { return installTonight_; }
    void setInstallTonight(std::optional<bool> tonight) { installTonight_ = tonight; }
    bool submissionPending() const { return submissionPending_.load(); }
    const std::optional<std::string> &systemMountPoint() const { return systemMountPoint_; }
    const std::optional<std::string> &dataMountPoint() const { return dataMountPoint_; }
    const Dictionary &eventAttributes() const { return eventAttributes_; }
    const std::optional<Dictionary> &nvramDict() const { return nvramDict_; }
    const std::shared_ptr<UMEventSubmitter> &submitter() const { return submitter_; }

    // The pieces, for the upload half and for tests.
    static const char *_topic() { return "psr_ota"; }
    static int _serverCompatibilityVersion() { return 2; }
    static double _retryInterval() { return 960.0; }
    // base + "/2/psr_ota"; none without a base.
    std::optional<std::string> _serverURL() const;
    // Host paths; created (or given their modes again) on the way.
    std::string _supportDirectory() const;
    std::string _installInfoFile() const;
    std::string _eventDirectory() const;
    // The record as it would be saved (without saving it).
    Dictionary _eventRecord(const std::string &event, const platform::Value *information);
    platform::Value _getDiskUsage() const;
    std::optional<std::string> _nvramValue(const std::string &name) const;
    bool _setNvramValueForKey(const std::optional<std::string> &value, const std::string &name);
    bool _installInProgress() const;
    // The base events may be posted under (the preference, else the
    // install's own), none when there is none.
    std::optional<std::string> configuredBase() const;

    // Upload internals (event_upload.cpp).
    std::optional<platform::Bytes> _submissionBodyForEvents(const std::vector<Dictionary> &events) const;
    double _timeIntervalUntilRetry(const Dictionary &event) const;
    void _scheduleEventSubmissionRetry();
    bool _updateRetryInformationForEvents(const std::vector<Dictionary> &events);
    void _removeEvents(const std::vector<Dictionary> &events);
    // Every event file found due, or a reason it was left. The files it
    // returns are claimed until `_releaseEvents`: a scan meanwhile leaves
    // them to the batch that sends them.
    std::vector<Dictionary> _pendingEvents();
    void _releaseEvents(const std::vector<Dictionary> &events);

  private:
    UMEventRecorder() = default;
    void _recordEvent(const std::string &event, const platform::Value *information);
    void _saveEvent(const Dictionary &record);
    void _cleanupInstallState();
    void _submitEvents(std::vector<Dictionary> events, const std::string &url, bool background,
                       const platform::Value *options, std::function<void()> completion);
    void _submitIndividualEvents(std::vector<Dictionary> events, const std::string &url,
                                 const platform::Value *options, std::function<void()> completion);

    std::string installType_ = "ota";
    std::shared_ptr<UMEventSubmitter> submitter_;
    std::optional<std::string> uuid_;
    std::optional<std::string> baseServerURL_;
    std::optional<std::string> targetOSVersion_;
    std::optional<bool> installTonight_;
    std::optional<std::string> context_;
    std::atomic<bool> submissionPending_{false};
    std::optional<std::string> systemMountPoint_;
    std::optional<std::string> dataMountPoint_;
    Dictionary eventAttributes_;
    std::optional<std::string> brainVersion_;
    std::optional<Dictionary> nvramDict_;
    // The base the install state named when the recorder was made: events
    // the post-update report writes go there after the state is erased.
    std::optional<std::string> installBase_;
    // Host paths of the event files a batch is sending.
    std::mutex claimedMutex_;
    std::set<std::string> claimed_;
};

// An event file's dictionary when it is one (logged otherwise; `shown`
// names the file in the log).
std::optional<platform::Value::Dictionary> update_event_from_file(const platform::Value &loaded,
                                                                  const std::string &shown);
// {"clientId": the first event's "Install Id", "events": their "Event Data"}
// as JSON; none when some value has no JSON form.
std::optional<platform::Bytes> update_events_submission_body(const std::vector<platform::Value::Dictionary> &events);
// Seconds from `now` (since the reference date) until a failed event may
// go again; infinite once its attempts are used up.
double update_event_retry_interval(const platform::Value::Dictionary &event, double now);

// Whether the address is HTTPS and lies under the base (the base's own
// path, then "/" or its end).
bool update_metrics_url_under_base(const std::string &url, const std::string &base);

}  // namespace software::update
