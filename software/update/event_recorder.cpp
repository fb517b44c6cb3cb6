/*
 * Builds update-metrics records, saves each as its own plist in the event folder, and keeps the
 * identity of the install under way. startRecordingInstall sets the service address, UUID and
 * target build in memory and in an information file; commitMetadataToPersistentStorage copies them
 * to NVRAM before the restart. A later process loads them in initWithOptions, and
 * recordPostUpdateEvent turns the NVRAM result into one last event. Every event goes through
 * _recordEvent, which drops it when there is no base address, then _eventRecord and _saveEvent.
 * Erasing the install state must come after the event is saved, because the record and file name
 * are built from that state.
 */
#include "software/update/event_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/urlload/url.h"
#include "platform/value/plist.h"
#include "software/update/event_submitter.h"
#include "software/update/nvram_store.h"
#include "software/update/partition.h"
#include "software/update/update_checkpoints.h"
#include "software/update/update_ipc.h"

namespace software::update {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

constexpr const char *kNoOptionsEntry = "unable to get registry entry for IODeviceTree:/options";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// A missing key and a value that is not a string both give none, so callers needn't check types
// themselves.
std::optional<std::string> stringIn(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

std::optional<std::string> preferenceString(const char *key) {
    Value v = platform::prefs::copyValue(kUpdateMetricsDomain, key);
    if (const auto *s = v.asString()) return *s;
    return std::nullopt;
}

// Gives an existing folder its mode again, through a descriptor and never
// through a link.
bool setFolderMode(const std::string &path, std::string *problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *problem = std::strerror(errno);
        return false;
    }
    // Sets the exact mode; the mode passed to mkdir is reduced by the process's umask, so creating
    // the folder alone would not guarantee 0755.
    const bool ok = ::fchmod(fd, kFolderMode) == 0;
    if (!ok) *problem = std::strerror(errno);
    ::close(fd);
    return ok;
}

// Uses lstat, so a symbolic link to a folder does not count as a folder.
bool isFolder(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Device facts: a string answer, else the default.
std::string factString(const char *key, const char *fallback = "unknown") {
    Value v = platform::devicefacts::copyAnswer(key);
    if (const auto *s = v.asString()) return *s;
    return fallback;
}

// Numbers pass through unchanged and booleans become 1 or 0. Everything else becomes the string
// "unknown", so the field's type can differ from one record to the next.
Value factNumber(const char *key) {
    Value v = platform::devicefacts::copyAnswer(key);
    if (v.isNumber()) return v;
    if (v.isBool()) return Value(int64_t(v.boolValue()));
    return Value("unknown");
}

// The time as a decimal string, since _saveEvent uses it both as a field and as part of the file
// name. The fraction is cut: 12.3456 seconds gives "12345".
std::string currentTimeInMilliseconds() {
    const double seconds =
        std::chrono::duration<double>(platform::dispatch::currentDate().time_since_epoch()).count();
    const double milliseconds = seconds * 1000.0;
    // The upper bound sits just under 2^64, because converting a larger double to uint64_t is
    // undefined. Values out of range, and negative ones, give "0".
    return std::to_string(milliseconds > 0 && milliseconds < 1.8e19 ? uint64_t(milliseconds) : uint64_t(0));
}

// CLOCK_BOOTTIME goes on counting while the system is suspended, so this is time since boot and
// not time awake. A failed call reports 0.
int64_t uptimeSeconds() {
    struct timespec boot {};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
    return int64_t(boot.tv_sec);
}

// Sizes of one file system, in bytes apart from totalBlocks, which counts blocks of blockSize. All
// zero means it was not measured or could not be.
struct FsSizes {
    uint64_t capacity = 0, available = 0, blockSize = 0, totalBlocks = 0;
};

FsSizes measure(const std::string &mountPoint) {
    FsSizes sizes;
    struct statvfs st {};
    if (::statvfs(platform::paths::resolve(mountPoint).c_str(), &st) != 0) return sizes;
    // statvfs counts blocks in units of f_frsize, so that is the multiplier; f_bsize serves only
    // when f_frsize is zero. For example 1000 blocks of 4096 give a capacity of 4096000 bytes.
    sizes.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
    sizes.totalBlocks = st.f_blocks;
    sizes.capacity = sizes.blockSize * uint64_t(st.f_blocks);
    // f_bavail leaves out blocks reserved for privileged processes, so available can be lower than
    // the raw free space.
    sizes.available = sizes.blockSize * uint64_t(st.f_bavail);
    return sizes;
}

// Bytes → MB, truncated; a value that is no number counts as 0.
Value megabytes(const Value &usage, const char *key) {
    const Value *v = usage.get(key);
    if (!v) return Value(int64_t(0));
    // Integer division drops the rest: 5000000 bytes give 4. The signed form is tried first, then
    // the unsigned one, then reals.
    if (auto i = v->asInt()) return Value(*i / 1048576);
    if (auto u = v->asUInt()) return Value(int64_t(*u / 1048576));
    // The bounds keep the conversion to int64_t defined. NaN fails both comparisons and so ends up
    // as 0.
    if (auto r = v->asReal(); r && *r > -9.2e18 && *r < 9.2e18) return Value(int64_t(*r) / 1048576);
    return Value(int64_t(0));
}

}  // namespace

// Compares text only and resolves nothing, so letter case counts. With a base whose path is
// "/metrics/", a URL at "/metrics" or "/metrics/2" passes, while "/metrics2" fails because the
// character after the prefix must be a slash.
bool update_metrics_url_under_base(const std::string &url, const std::string &base) {
    if (base.rfind("https://", 0) != 0 || url.rfind("https://", 0) != 0) return false;
    std::string prefix = base;
    while (prefix.size() > 8 && prefix.back() == '/') prefix.pop_back();
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    if (url.size() == prefix.size()) return true;
    const char next = url[prefix.size()];
    // The search for "/.." starts at the end of the base, so a URL cannot match the prefix and
    // then climb out of it. A name that merely starts with two dots is refused as well.
    return next == '/' && url.find("/..", prefix.size()) == std::string::npos;
}

std::shared_ptr<UMEventRecorder> UMEventRecorder::recorder() { return recorderWithOptions(nullptr); }

std::shared_ptr<UMEventRecorder> UMEventRecorder::recorderWithOptions(const Value *options) {
    static std::once_flag once;
    static std::shared_ptr<UMEventRecorder> *shared = nullptr;
    // The shared pointer is allocated and never freed, so the recorder is still usable while other
    // static objects are destroyed at exit. call_once makes simultaneous first calls wait for the
    // same instance.
    std::call_once(once, [&] { shared = new std::shared_ptr<UMEventRecorder>(initWithOptions(options)); });
    return *shared;
}

// Answers true only when the whole chain restrictedBool, allowDiagnosticSubmission, value is
// present and its end is true or a nonzero number. Any gap or unexpected type counts as no
// permission.
bool UMEventRecorder::diagnosticsAndUsageAllowed(const std::optional<std::string> &mountPoint) {
    const std::string m = mountPoint.value_or("/private/var");
    std::optional<Value> settings =
        platform::plist::readFile(platform::paths::resolve(m + "/mobile/Library/UserConfigurationProfiles/EffectiveUserSettings.plist"));
    // The second location is read only if the first file could not be loaded. A first file that
    // loads but lacks the setting is final and means false.
    if (!settings)
        settings = platform::plist::readFile(
            platform::paths::resolve(m + "/mobile/Library/ConfigurationProfiles/EffectiveUserSettings.plist"));
    if (!settings || !settings->isDictionary()) return false;
    const Value *restricted = settings->get("restrictedBool");
    if (!restricted || !restricted->isDictionary()) return false;
    const Value *allow = restricted->get("allowDiagnosticSubmission");
    if (!allow || !allow->isDictionary()) return false;
    const Value *value = allow->get("value");
    if (!value) return false;
    if (value->isBool()) return value->boolValue();
    if (value->isNumber()) return value->realValue() != 0;
    return false;
}

std::shared_ptr<UMEventRecorder> UMEventRecorder::initWithOptions(const Value *options) {
    // The constructor is private, which rules out make_shared, hence the plain new.
    std::shared_ptr<UMEventRecorder> r(new UMEventRecorder);
    if (options && options->isDictionary()) {
        r->systemMountPoint_ = stringIn(*options, "SystemPartitionMountPath");
        r->dataMountPoint_ = stringIn(*options, "DataPartitionMountPath");
        if (const Value *extra = options->get("AdditionalEventAttributes"); extra && extra->asDictionary())
            r->eventAttributes_ = *extra->asDictionary();
    }
    // Needs dataMountPoint_, as does the information file read next, so the options must be
    // applied first. The NVRAM fallback below in turn goes through nvramDict_, so this has to
    // precede it.
    r->nvramDict_ = UMEventCheckpoint::lastSyncedNvram(r->dataMountPoint_);
    std::optional<Value> info = platform::plist::readFile(r->_installInfoFile());
    // The file and NVRAM are never mixed: once the file is a dictionary, a key missing from it
    // stays unset even if NVRAM has the matching variable.
    if (info && info->isDictionary()) {
        r->uuid_ = stringIn(*info, "UUID");
        r->baseServerURL_ = stringIn(*info, "Submission URL");
        r->targetOSVersion_ = stringIn(*info, "Target OS Version");
        r->context_ = stringIn(*info, "Context");
    } else {
        r->uuid_ = r->_nvramValue("ota-uuid");
        r->baseServerURL_ = r->_nvramValue("ota-submission-url");
        r->targetOSVersion_ = r->_nvramValue("ota-os-version");
        r->context_ = r->_nvramValue("ota-context");
    }
    // Kept apart from baseServerURL_ because _cleanupInstallState clears that one, while
    // configuredBase must still name an address for events waiting to be sent.
    r->installBase_ = r->baseServerURL_;
    r->submitter_ = UMEventSubmitter::init();
    return r;
}

UMEventRecorder::~UMEventRecorder() = default;

std::optional<std::string> UMEventRecorder::_serverURL() const {
    if (!baseServerURL_) return std::nullopt;
    return platform::format("%@/%d/%@", *baseServerURL_, _serverCompatibilityVersion(), std::string(_topic()));
}

std::optional<std::string> UMEventRecorder::configuredBase() const {
    // The preference wins over the install's own address and is read again on each call, so a
    // change takes effect without a new recorder.
    if (auto preferred = preferenceString(kEventRecordingServiceURLKey)) return preferred;
    return installBase_;
}

std::string UMEventRecorder::_supportDirectory() const {
    const std::string path = platform::paths::resolve(dataMountPoint_.value_or("/var") + "/db/UpdateMetrics");
    // A failure is only logged and the path is returned regardless; the caller then meets the
    // error at its own file operation.
    if (!isFolder(path) && !platform::paths::makeDirectories(path, kFolderMode))
        log_update_message(true, "unable to create support directory: %@\n", std::string(std::strerror(errno)));
    return path;
}

std::string UMEventRecorder::_installInfoFile() const { return _supportDirectory() + "/ota-info.plist"; }

std::string UMEventRecorder::_eventDirectory() const {
    const std::string path = _supportDirectory() + "/Events";
    std::string problem;
    if (isFolder(path)) {
        // The mode is applied again on each call, so a folder whose permissions have changed is
        // put right before the next event is written.
        if (!setFolderMode(path, &problem))
            log_update_message(true, "unable to set attributes on directory for update events: %@\n", problem);
    } else if (::mkdir(path.c_str(), kFolderMode) != 0 || !setFolderMode(path, &problem)) {
        // problem is filled only by setFolderMode. If it is empty here, mkdir was the step that
        // failed and errno still holds its reason.
        if (problem.empty()) problem = std::strerror(errno);
        log_update_message(true, "unable to create directory for update events: %@\n", problem);
    }
    return path;
}

// Without mount points the device's own answer is used. With one or both given, the sizes are
// measured here, and a volume that was not named reports zeros.
Value UMEventRecorder::_getDiskUsage() const {
    if (!systemMountPoint_ && !dataMountPoint_) return platform::devicefacts::copyAnswer("DiskUsage");
    FsSizes system, data, last;
    // last ends up as the data volume whenever that one is given, because it is measured second.
    if (systemMountPoint_) last = system = measure(*systemMountPoint_);
    if (dataMountPoint_) last = data = measure(*dataMountPoint_);
    uint64_t total = system.capacity + data.capacity;
    if (is_storage_ovfs()) {
        // Replaces the sum with the size of a single volume. If both volumes report 64 GB, the sum
        // would be 128 GB and this gives 64 GB.
        total = last.blockSize * last.totalBlocks;
        log_update_message(true, "OVFS system. totalDiskCapacity: %lld\n", (long long)total);
    }
    Dictionary usage;
    usage["TotalSystemCapacity"] = Value(system.capacity);
    usage["TotalSystemAvailable"] = Value(system.available);
    usage["TotalDataCapacity"] = Value(data.capacity);
    usage["TotalDataAvailable"] = Value(data.available);
    usage["TotalDiskCapacity"] = Value(total);
    return Value(std::move(usage));
}

// Accepts a string, or data that is valid UTF-8, and gives none for other types after logging
// them. An absent variable gives none without a log line.
std::optional<std::string> UMEventRecorder::_nvramValue(const std::string &name) const {
    Value v;
    // When a snapshot exists it is the only source: a name it lacks counts as absent and the live
    // store is not asked.
    if (nvramDict_) {
        auto it = nvramDict_->find(name);
        if (it != nvramDict_->end()) v = it->second;
    } else {
        NvramStore &store = nvram_store();
        if (!store.present()) {
            log_update_message(true, "%s\n", kNoOptionsEntry);
            return std::nullopt;
        }
        v = store.copy(name);
    }
    if (v.isNull()) return std::nullopt;
    if (const auto *s = v.asString()) return *s;
    if (const auto *d = v.asData()) {
        platform::Bytes bytes = *d;
        if (!is_utf8(bytes)) {
            log_update_message(true, "NVRAM variable %@ has unexpected value '%@'\n", name, v.description());
            return std::nullopt;
        }
        return std::string(bytes.begin(), bytes.end());
    }
    log_update_message(true, "NVRAM variable %@ has unexpected value '%@'\n", name, v.description());
    return std::nullopt;
}

// No value means delete the variable. Writes go to the live store even when _nvramValue reads from
// a snapshot, so a value set here does not show up in nvramDict_.
bool UMEventRecorder::_setNvramValueForKey(const std::optional<std::string> &value, const std::string &name) {
    NvramStore &store = nvram_store();
    if (!store.present()) {
        log_update_message(true, "%s\n", kNoOptionsEntry);
        return false;
    }
    const IOReturn result = value ? store.setProperty(name, Value(*value)) : nvram_delete_variable(name);
    if (result != 0) {
        log_update_message(true, "unable to set %@ to %@: 0x%x\n", name, value.value_or("(null)"),
                           unsigned(result));
        return false;
    }
    return true;
}

// Either trace is enough: the information file, or a UUID in memory, which may have come from
// NVRAM when the file was gone.
bool UMEventRecorder::_installInProgress() const {
    struct stat st {};
    return ::lstat(_installInfoFile().c_str(), &st) == 0 || uuid_.has_value();
}

void UMEventRecorder::startRecordingInstall(const Value &attributes) {
    // Closes an unfinished install first, so that its event carries the old UUID and address. This
    // also erases the old state, so it must run before any new field is set.
    if (_installInProgress()) recordEventInformationInstallIsComplete("incompleteInstall", nullptr, true);
    const std::optional<std::string> build = stringIn(attributes, "Build");
    if (!build) {
        log_update_message(true, "asset attributes do not include build - update metrics disabled\n");
        return;
    }
    if (auto brain = stringIn(attributes, "BrainVersion")) brainVersion_ = brain;
    Value address = platform::prefs::copyValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey);
    // The asset's address is used only when the preference is absent. A preference of the wrong
    // type is not null, so it ends in the refusal below and does not fall back to the asset.
    if (address.isNull())
        if (const Value *fromAsset = attributes.get("_EventRecordingServiceURL")) address = *fromAsset;
    if (address.isNull()) {
        // With baseServerURL_ cleared, _recordEvent discards later events until an install starts
        // with a usable address.
        log_update_message(true, "no url provided - update metrics disabled\n");
        baseServerURL_.reset();
        return;
    }
    // Events are posted where this names: only an HTTPS address will do.
    const std::string *text = address.asString();
    const std::optional<platform::urlload::URL> url =
        text ? platform::urlload::URL::fromString(*text) : std::nullopt;
    if (!url || url->scheme() != "https" || url->host().empty()) {
        log_update_message(true, "bogus event service URL %@\n", address.description());
        baseServerURL_.reset();
        return;
    }
    baseServerURL_ = *text;
    installBase_ = *text;
    targetOSVersion_ = build;
    // A new identifier for each install; it starts the event file names and is stored as "Install
    // Id", tying the install's events together.
    uuid_ = Value::Uuid::random().string();
    context_ = preferenceString(kUpdateMetricsContextKey);

    // These keys are the ones initWithOptions reads back, so both places must change together. A
    // failed write is logged and recording goes on from the values in memory.
    Dictionary info{{"Submission URL", Value(*baseServerURL_)},
                    {"UUID", Value(*uuid_)},
                    {"Target OS Version", Value(*targetOSVersion_)}};
    if (context_) info["Context"] = Value(*context_);
    if (!platform::plist::writeFileAtomically(_installInfoFile(), Value(std::move(info)), platform::plist::Format::Xml,
                                              nullptr, kFileMode))
        log_update_message(true, "unable to write install info file\n");
}

void UMEventRecorder::stopRecordingInstall() { _cleanupInstallState(); }

void UMEventRecorder::recordEventInformationInstallIsComplete(const std::string &event, const Value *information,
                                                              bool installIsComplete) {
    // Must come before the cleanup, which clears the address and UUID that the saved event needs.
    _recordEvent(event, information);
    if (installIsComplete) _cleanupInstallState();
}

void UMEventRecorder::recordEventInformation(const std::string &event, const Value *information) {
    _recordEvent(event, information);
}

// Not const, since it also remembers the caller's installTonight for a later commit to NVRAM.
Dictionary UMEventRecorder::_eventRecord(const std::string &event, const Value *information) {
    Dictionary r;
    // The caller's entries go in first, so the fields set below replace any with the same key. A
    // caller's "event" or "uptime" never survives, but its "brainVersion" does when the recorder
    // has none.
    if (information && information->asDictionary()) r = *information->asDictionary();
    r["reportVersion"] = Value(int64_t(1));
    r["event"] = Value(event);
    r["type"] = Value(installType_);
    r["eventTime"] = Value(currentTimeInMilliseconds());
    r["deviceClass"] = Value(factString("DeviceClass"));
    r["deviceModel"] = Value(factString("HWModelStr"));
    r["uptime"] = Value(uptimeSeconds());
    r["batteryLevel"] = factNumber("BatteryCurrentCapacity");
    r["batteryIsCharging"] = factNumber("BatteryIsCharging");
    const Value usage = _getDiskUsage();
    // Separates "no usage available", reported as "unknown", from a usage dictionary lacking a
    // key, which megabytes reports as 0.
    const bool known = usage.isDictionary();
    r["storageCapacity"] = known ? megabytes(usage, "TotalDiskCapacity") : Value("unknown");
    r["systemFsCapacity"] = known ? megabytes(usage, "TotalSystemCapacity") : Value("unknown");
    r["systemFsFree"] = known ? megabytes(usage, "TotalSystemAvailable") : Value("unknown");
    r["dataFsCapacity"] = known ? megabytes(usage, "TotalDataCapacity") : Value("unknown");
    r["dataFsFree"] = known ? megabytes(usage, "TotalDataAvailable") : Value("unknown");
    r["currentOSVersion"] = Value(factString("BuildVersion"));
    r["currentOSType"] = Value(factString("ReleaseType", "user"));
    if (targetOSVersion_) r["targetOSVersion"] = Value(*targetOSVersion_);
    // Accepts a number or a boolean. Any other type stays in the record but leaves installTonight_
    // as it was.
    if (auto it = r.find("installTonight"); it != r.end() && it->second.isNumber())
        installTonight_ = it->second.realValue() != 0;
    else if (it != r.end() && it->second.isBool())
        installTonight_ = it->second.boolValue();
    if (context_) r["context"] = Value(*context_);
    if (brainVersion_) r["brainVersion"] = Value(*brainVersion_);
    return r;
}

void UMEventRecorder::_recordEvent(const std::string &event, const Value *information) {
    if (!baseServerURL_) {
        log_update_message(true, "event reporting is not enabled, discarding event\n");
        return;
    }
    _saveEvent(_eventRecord(event, information));
}

void UMEventRecorder::_saveEvent(const Dictionary &record) {
    const std::string event = record.count("event") ? record.at("event").stringValue() : std::string();
    const std::string time = record.count("eventTime") ? record.at("eventTime").stringValue() : std::string();
    // The full address and install identifier are stored with the event, so the file still says
    // where it belongs after the install state is erased.
    Dictionary file{{"Event Data", Value(record)},
                    {"Install Id", Value(uuid_.value_or(""))},
                    {"Submission URL", Value(_serverURL().value_or(""))}};
    platform::Error error;
    std::optional<platform::Bytes> bytes =
        platform::plist::serialize(Value(std::move(file)), platform::plist::Format::Binary, &error);
    if (!bytes) {
        log_update_message(true, "unable to write event to file: %@\n", error.description());
        return;
    }
    // Written whole under a hidden name (the scan skips those), then linked
    // to a free name: never half a file, never over another event.
    const std::string folder = _eventDirectory();
    const std::string temporary = folder + "/.event-" + Value::Uuid::random().string();
    // O_EXCL makes the open fail if the name already exists, so an existing file is never written
    // into.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        log_update_message(true, "unable to write event to file: %@\n", std::string(std::strerror(errno)));
        return;
    }
    size_t done = 0;
    // write may accept only part of the data, so the loop continues from done. An interrupted call
    // is repeated; other errors end the loop and leave done short, which the next check catches.
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // fsync comes before the link, so the contents have been flushed by the time the file gets its
    // visible name. fchmod undoes what the umask took from the mode given to open.
    const bool written = done == bytes->size() && ::fchmod(fd, kFileMode) == 0 && ::fsync(fd) == 0;
    // Saved at once because close and unlink may overwrite errno before it is logged.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        log_update_message(true, "unable to write event to file: %@\n", std::string(std::strerror(writeErrno)));
        return;
    }
    // n rises only when the name is taken. Two events of the same install, kind and millisecond
    // end in "-0.plist" and "-1.plist".
    for (int n = 0;; ++n) {
        const std::string name = platform::format("%@-%@-%@-%d.plist", uuid_.value_or(""), event, time, n);
        // A slash in the install identifier or event name would make the link point outside the
        // event folder, so such an event is dropped. The break still reaches the unlink of the
        // temporary file.
        if (name.find('/') != std::string::npos) {
            log_update_message(true, "unable to write event to file: %@\n", std::string("bad event name"));
            break;
        }
        // link fails with EEXIST when the name exists, where rename would silently replace the
        // older event. After success both names share one file, so removing the temporary name
        // loses nothing.
        if (::link(temporary.c_str(), (folder + "/" + name).c_str()) == 0) break;
        if (errno != EEXIST) {
            log_update_message(true, "unable to write event to file: %@\n", std::string(std::strerror(errno)));
            break;
        }
    }
    ::unlink(temporary.c_str());
}

// Forgets the install in NVRAM, in memory and on disk. installBase_ is left alone so that
// configuredBase still has an answer. One variable failing to delete does not stop the rest.
void UMEventRecorder::_cleanupInstallState() {
    static const char *const kVariables[] = {
        "ota-uuid",          "ota-result",         "ota-failure-reason",       "ota-breadcrumbs",
        "ota-submission-url", "ota-os-version",    "ota-original-os-version",  "ota-install-tonight",
        "ota-context",       "ota-brain-version",  "OTA-pre-conversion",       "OTA-post-conversion",
        "ota-conv-panic-indicator", "ota-forced-reset-uptime", "stavel-nvram-sequence"};
    for (const char *name : kVariables) _setNvramValueForKey(std::nullopt, name);
    uuid_.reset();
    baseServerURL_.reset();
    targetOSVersion_.reset();
    context_.reset();
    const std::string info = _installInfoFile();
    // A file that is already gone is the wanted outcome, so ENOENT is not logged.
    if (::unlink(info.c_str()) != 0 && errno != ENOENT)
        log_update_message(true, "unable to remove %@: %s\n", info, std::strerror(errno));
}

void UMEventRecorder::commitMetadataToPersistentStorage() {
    // Without both a UUID and an address there is no install to track, and NVRAM is left
    // untouched.
    if (!uuid_ || !baseServerURL_) return;
    _setNvramValueForKey(uuid_, "ota-uuid");
    _setNvramValueForKey(baseServerURL_, "ota-submission-url");
    // An unset target, context or install-tonight flag deletes its variable here, so a value from
    // an earlier install cannot be taken for this one's.
    _setNvramValueForKey(targetOSVersion_, "ota-os-version");
    // The build running at this moment, before the restart; recordPostUpdateEvent reports it as
    // originalOSVersion.
    _setNvramValueForKey(factString("BuildVersion"), "ota-original-os-version");
    _setNvramValueForKey(installTonight_ ? std::optional<std::string>(*installTonight_ ? "1" : "0") : std::nullopt,
                         "ota-install-tonight");
    _setNvramValueForKey(context_, "ota-context");
    if (brainVersion_) _setNvramValueForKey(brainVersion_, "ota-brain-version");
    // The sync comes last so that it covers all the variables set above.
    const IOReturn synced = nvram_sync(platform::devreg::kIONVRAMSyncNowPropertyKey);
    if (synced != 0)
        log_update_message(true, "unable to set %@ to %@: 0x%x\n", std::string(platform::devreg::kIONVRAMSyncNowPropertyKey),
                           std::string(platform::devreg::kIONVRAMSyncNowPropertyKey), unsigned(synced));
}

// Reports how the update ended and then erases the install state. The erasure happens even if the
// event was discarded for want of an address, so a second call finds no install and is ignored.
void UMEventRecorder::recordPostUpdateEvent(const std::string &event) {
    if (!_installInProgress()) {
        log_update_message(true, "ignoring call to recordPostUpdateEvent when no install is in progress\n");
        return;
    }
    const auto result = _nvramValue("ota-result");
    const auto failureReason = _nvramValue("ota-failure-reason");
    const auto breadcrumbs = _nvramValue("ota-breadcrumbs");
    const auto originalOSVersion = _nvramValue("ota-original-os-version");
    const auto installTonight = _nvramValue("ota-install-tonight");
    const auto brainVersion = _nvramValue("ota-brain-version");
    const auto preConv = _nvramValue("OTA-pre-conversion");
    const auto postConv = _nvramValue("OTA-post-conversion");
    const auto convPanic = _nvramValue("ota-conv-panic-indicator");
    const auto forcedResetUptime = _nvramValue("ota-forced-reset-uptime");

    std::optional<bool> tonight;
    if (installTonight) {
        char *end = nullptr;
        errno = 0;
        const double number = std::strtod(installTonight->c_str(), &end);
        // The whole text must be a number: "1" gives true and "0" gives false, while an empty
        // string, "yes" or "1x" leaves the flag out of the event.
        if (end != installTonight->c_str() && *end == '\0' && errno == 0) tonight = number != 0;
    }

    Dictionary info;
    // A stored result is reported as it stands; the cases below only cover its absence.
    if (result) {
        info["result"] = Value(*result);
        if (failureReason) info["failureReason"] = Value(*failureReason);
    } else if (factString("BuildVersion") == targetOSVersion_.value_or("\x01")) {
        // On the target build without a result: if "ota-uuid" is in NVRAM, the install had been
        // committed and the missing result is an error; if not, the update is reported as not
        // performed.
        if (_nvramValue("ota-uuid")) {
            info["result"] = Value("unexpected error");
            info["failureReason"] = Value("no result set in NVRAM after update");
        } else {
            info["result"] = Value("OTA update not performed");
        }
    } else {
        info["result"] = Value("unexpected error");
        info["failureReason"] = Value("no result set in NVRAM reporting from non-target OS");
    }
    if (breadcrumbs) info["breadcrumbs"] = Value(*breadcrumbs);
    if (originalOSVersion) info["originalOSVersion"] = Value(*originalOSVersion);
    if (tonight) info["installTonight"] = Value(*tonight);
    if (brainVersion) info["brainVersion"] = Value(*brainVersion);
    if (forcedResetUptime) info["forcedResetUptime"] = Value(*forcedResetUptime);
    // The conversion details are added only with the user's permission; the rest of the event is
    // recorded either way.
    if (diagnosticsAndUsageAllowed(dataMountPoint_)) {
        log_update_message(true, "Diagnostic log submission enabled\n");
        if (preConv) info["preConv"] = Value(*preConv);
        if (postConv) info["postConv"] = Value(*postConv);
        if (convPanic) info["convPanic"] = Value(*convPanic);
    } else {
        log_update_message(true, "Diagnostic log submission disabled\n");
    }
    // Later entries win: configured attributes replace the fields above, checkpoint values replace
    // both, and _eventRecord's own fields are applied after all of them.
    for (const auto &[key, value] : eventAttributes_) info[key] = value;
    if (auto checkpoints = UMEventCheckpoint::sharedInstance().checkpointNvramInfo(nvramDict_ ? &*nvramDict_ : nullptr))
        for (const auto &[key, value] : *checkpoints) info[key] = value;
    const Value information(std::move(info));
    recordEventInformation(event, &information);
    // Runs last, because the variables read above are among those it deletes.
    _cleanupInstallState();
}

}  // namespace software::update
