// The analytics of signed catalog requests: events per asset type and
// outcome, files that wait for a successful upload, batches of earlier
// failures, uploads on a discretionary background session.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/base/sibling_temporary.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "software/assets/settings.h"
#include "software/assets/v2/download_manager.h"

namespace software {

namespace fs = std::filesystem;
namespace ul = platform::urlload;
using nlohmann::json;

namespace {

// Turns the outcome of each catalog request into an analytics event and uploads it from a file on
// a background session. checkSplunkStatus compares the outcome with the failure still pending for
// its asset type and decides what to send; sendEventsSessionId adds earlier failed records, writes
// the JSON body to disk and starts the upload. The session's delegate brings the result back to
// handleSplunkReportFinishedResult, which deletes the file or keeps it for another try. The
// pending events, the session and the two flags are changed on _splunkStateQueue, and no upload
// starts until syncSplunkTasks has run there.
constexpr const char *kRecordsPath = "/var/FetchAsset/AssetsV2/SplunkRecords";

std::string recordsFolder() { return platform::paths::resolve(kRecordsPath); }
// A subfolder of the records folder. Single records whose upload failed are moved here, records
// made before the session is synced are written here, and addInFailedJobsFinalEvents collects from
// here.
std::string retryFolder() { return platform::paths::resolve(std::string(kRecordsPath) + "/SplunkRetry"); }

// Recurses through arrays and dictionaries. A type without a case of its own becomes JSON null, so
// its key survives but its value does not.
json toJSON(const Value &v) {
    switch (v.type()) {
        case Value::Type::Bool: return v.boolValue();
        case Value::Type::Int: return v.intValue();
        case Value::Type::UInt: return v.uintValue();
        case Value::Type::Real: return v.realValue();
        case Value::Type::String: return *v.asString();
        case Value::Type::Array: {
            json a = json::array();
            for (const Value &e : *v.asArray()) a.push_back(toJSON(e));
            return a;
        }
        case Value::Type::Dictionary: {
            json o = json::object();
            for (const auto &[k, e] : *v.asDictionary()) o[k] = toJSON(e);
            return o;
        }
        default: return nullptr;
    }
}

// The inverse of toJSON for records read back from disk. Nesting is cut off at 64 levels, with
// anything deeper becoming a null Value, so a damaged or odd file cannot exhaust the stack.
Value fromJSON(const json &j, size_t depth = 0) {
    if (depth > 64) return Value();
    if (j.is_boolean()) return Value(j.get<bool>());
    // Unsigned must be tested before integer, because the library's is_number_integer is also true
    // for unsigned numbers. A count written as int64_t 1 therefore comes back as an unsigned 1.
    if (j.is_number_unsigned()) return Value(j.get<uint64_t>());
    if (j.is_number_integer()) return Value(j.get<int64_t>());
    if (j.is_number_float()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    if (j.is_array()) {
        Value::Array a;
        for (const auto &e : j) a.push_back(fromJSON(e, depth + 1));
        return Value(std::move(a));
    }
    if (j.is_object()) {
        Value::Dictionary d;
        for (const auto &[k, e] : j.items()) d[k] = fromJSON(e, depth + 1);
        return Value(std::move(d));
    }
    return Value();
}

// Whole and synced, or not at all. The temporary is locked while written
// and named after no one record, so the next write takes away one a writer
// killed midway left; a failed write takes its own away.
bool writeAtomically(const std::string &path, const std::string &text) {
    // Keeps the folder and swaps the file name for "record": "/a/b/1234" gives "/a/b/record". The
    // temporary must be in the target's folder, since rename only replaces a file within one file
    // system.
    const std::string sibling = path.substr(0, path.rfind('/') + 1) + "record";
    platform::removeAbandonedSiblingTemporaries(sibling);
    std::string temporary;
    const int fd = platform::createSiblingTemporary(sibling, &temporary);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && platform::paths::writeAll(fd, text);
    // The data must be on disk before the rename. Otherwise a power loss could leave the final
    // name pointing at an empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // The close comes first in the expression so that the descriptor is released even when an
    // earlier step failed. An error from close also counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

// The upload session's results reach the manager on its operation queue.
class SplunkSessionDelegate : public ul::BackgroundSessionDelegate {
  public:
    // The pointer is weak so that the session's delegate does not keep the manager alive; results
    // that arrive after the manager is gone are dropped.
    explicit SplunkSessionDelegate(std::weak_ptr<DownloadManager> manager) : _downloadManager(std::move(manager)) {}
    void backgroundTaskDidComplete(const ul::BackgroundTaskInfo &task, const std::optional<ul::URLResponse> &response,
                                   const std::optional<Error> &, bool) override {
        auto m = _downloadManager.lock();
        if (!m) return;
        // A task that ended without a response gets status 0, which falls into the failure branch
        // below and keeps the record for a retry.
        const int status = response ? response->statusCode() : 0;
        if (status == 200 || status == 206) {
            FALOG(kASLogNotice, "Splunk report result for %@: %d, code:%ld", task.taskDescription, 1, long(status));
            m->handleSplunkReportFinishedResult(task.taskDescription, true);
        } else {
            FALOG(kASLogError, "Network error: %ld", long(status));
            m->handleSplunkReportFinishedResult(task.taskDescription, false);
        }
    }
    std::shared_ptr<DownloadManager> downloadManager() const { return _downloadManager.lock(); }

  private:
    std::weak_ptr<DownloadManager> _downloadManager;
};

std::optional<URL> DownloadManager::analyticsEndpoint() {
    std::optional<URL> base = URL::fromString(ASSettings::current().analyticsReportBaseURL);
    if (!base || base->scheme() != "https") return std::nullopt;
    std::string text = base->absoluteString();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return URL::fromString(text + "/report/2/psr_ota");
}

bool DownloadManager::haveSyncedSplunkState() {
    bool synced = false;
    // Waits for the queue, so code already running on _splunkStateQueue has to read the member
    // directly, as sendEventsSessionId does.
    _splunkStateQueue->sync([&] { synced = _haveSyncedSplunkState; });
    return synced;
}

// Recreates the background session under its fixed identifier and takes over the tasks it still
// has from before. The state changes are made in one block on the state queue, so events queued
// there see either none of them or all.
void DownloadManager::syncSplunkTasks() {
    FALOG(kASLogDebug, "Syncing Splunk session info");
    auto config = ul::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(kAnalyticsSessionIdentifier);
    config.discretionary = true;
    auto session = ul::BackgroundSession::create(config, std::make_shared<SplunkSessionDelegate>(weak_from_this()),
                                                 _splunkOperationQueue);
    auto self = shared_from_this();
    _splunkStateQueue->async([self, session] {
        FALOG(kASLogDebug, "splunk session sync call back in progress");
        self->_splunkDiscretionarySession = session;
        if (session)
            for (const auto &task : session->adoptedTasks()) {
                // A batch upload left unfinished by an earlier run still needs its file. Marking
                // it as current keeps sendEventsSessionId from starting a second batch, which
                // would overwrite that file under the same name.
                if (task.taskDescription == kBatchFileName && task.state != ul::URLSessionTask::State::Completed) {
                    FALOG(kASLogDebug, "We are batching");
                    self->_currentlyBatchingSplunk = true;
                } else {
                    FALOG(kASLogDebug, "Not batching");
                }
            }
        // Set even when no session could be made. sendEventsSessionId therefore tests the session
        // pointer separately before it uploads.
        self->_haveSyncedSplunkState = true;
        FALOG(kASLogDebug, "Syncing splunk complete");
    });
}

// Fills in the fields that every event shares; the caller adds the result, reason and counts. The
// uuid is passed in because the caller also uses it as the key of the event in its map.
Value DownloadManager::createDefaultEventDictionary(const MirelleReport &r, const std::string &uuid) const {
    namespace df = platform::devicefacts;
    Value e = Value::dictionary();
    e.set("BuildVersion", df::stringAnswer("BuildVersion").value_or("Unknown"));
    e.set("HWModelStr", df::stringAnswer("HWModelStr").value_or("Unknown"));
    e.set("event", "catalogLookup");
    e.set("assetType", r.assetType);
    e.set("type", "backgroundDiscretionary");
    e.set("eventUuid", uuid);
    e.set("reportVersion", int64_t(1));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // Milliseconds since the epoch, sent as a string and not as a number.
    e.set("eventTime", std::to_string(uint64_t(ms)));
    e.set("sessionId", r.sessionId);
    e.set("mirelleClientNonce", r.nonce);
    e.set("currentOSVersion", r.productVersion);
    e.set("FetchAssetAssetAudience", r.assetAudience);
    e.set("httpCode", r.statusCode);
    return e;
}

// Keeps at most one pending failure for each asset type. For example, three 503 answers in one
// session send one event, and the second and third only raise the pending count. A 500 after them
// sends the pending event again under its old uuid, now with its count, plus a new event that
// becomes the pending one. A later 200 sends a success carrying the prior reason, count and code,
// and clears the entry.
void DownloadManager::checkSplunkStatus(const MirelleReport &report) {
    auto self = shared_from_this();
    _splunkStateQueue->async([self, report] {
        std::map<std::string, Value> send;
        auto it = self->_currentSplunkEvent.find(report.assetType);
        const bool success = report.statusCode == 200;
        const std::string uuid = Value::Uuid::random().string();
        Value event = self->createDefaultEventDictionary(report, uuid);
        if (it != self->_currentSplunkEvent.end()) {
            Value &pending = it->second;
            const Value *session = pending.get("sessionId");
            const Value *code = pending.get("httpCode");
            if (success) {
                FALOG(kASLogDebug, "success with an current event, augement the success with the error info and send");
                event.set("splunkResultKey", "success");
                if (const Value *v = pending.get("failureReason")) event.set("priorFailureReason", *v);
                if (const Value *v = pending.get("splunkErrorCount")) event.set("priorErrorCount", *v);
                if (code) event.set("priorHttpCode", *code);
                // The erase ends the life of pending and of the pointers taken from it, so the
                // prior values have to be copied into the event before this.
                self->_currentSplunkEvent.erase(it);
                send.emplace(uuid, std::move(event));
            } else if (!session || session->stringValue() != report.sessionId || !code ||
                       code->intValue() != report.statusCode) {
                FALOG(kASLogDebug, session && session->stringValue() == report.sessionId
                                       ? "Current event, same session, failure codes different send both"
                                       : "Current event, different session, failure send both");
                const Value *pendingId = pending.get("eventUuid");
                // The pending event keeps its own uuid, so a copy of it still waiting in the retry
                // folder is merged with this one and not reported twice.
                send.emplace(pendingId && pendingId->asString() ? *pendingId->asString() : Value::Uuid::random().string(),
                             pending);
                event.set("splunkResultKey", "fail");
                event.set("failureReason", report.reason);
                event.set("splunkErrorCount", int64_t(1));
                // Copied here because the original is moved into the pending slot on the next
                // line.
                send.emplace(uuid, event);
                pending = std::move(event);
            } else {
                FALOG(kASLogDebug, "Current event, same session, failure, status the same, Incrementing count, dont send anything");
                ensureAndIncrementNumberAtKey(&pending, "splunkErrorCount", std::nullopt);
                // Nothing is sent for a repeat of the same failure; the raised count goes out with
                // the next different outcome.
                return;
            }
        } else if (!success) {
            FALOG(kASLogDebug, "NO Current event, failure send after setting the error number");
            event.set("splunkResultKey", "fail");
            event.set("failureReason", report.reason);
            event.set("splunkErrorCount", int64_t(1));
            self->_currentSplunkEvent.emplace(report.assetType, event);
            send.emplace(uuid, std::move(event));
        } else {
            FALOG(kASLogDebug, "NO Current event, success so send");
            event.set("splunkResultKey", "success");
            send.emplace(uuid, std::move(event));
        }
        self->sendEventsSessionId(std::move(send), report.sessionId);
    });
}

// Moves the events of the retry folder's records into incoming, merging by uuid, then lists them
// all in finalEvents. Returns true if at least one record file was taken over, even if none of its
// events had a uuid, and the caller then sends a batch.
bool DownloadManager::addInFailedJobsFinalEvents(std::map<std::string, Value> &incoming, Value::Array &finalEvents) {
    const std::string folder = retryFolder();
    std::vector<fs::path> files;
    std::error_code ec;
    // The paths are gathered first because files are removed later, and removing entries during a
    // directory iteration leaves it unspecified what the iterator shows. A missing folder only
    // sets ec and yields no files.
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Nor a record being written (or one an older writer left).
        if (name == "SplunkRetry" || name.starts_with(".") || name.ends_with(".tmp")) continue;
        files.push_back(entry.path());
    }
    bool merged = false;
    if (files.empty()) FALOG(kASLogDebug, "Nothing to batch");
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        // With exceptions turned off, bad JSON gives a discarded value. Such a file is skipped and
        // stays in the folder.
        json all = json::parse(in, nullptr, false);
        if (all.is_discarded()) {
            FALOG(kASLogError, "Skipping file: %@ as allData was nil", file.string());
            continue;
        }
        std::error_code removal;
        // The file is removed before its events are merged. If it cannot be removed its events are
        // left out, since they would otherwise be sent again with every later batch.
        if (!fs::remove(file, removal) || removal) {
            FALOG(kASLogError, "Skipping file: %@ as we could not delete it", file.string());
            continue;
        }
        if (!all.is_object() || !all.contains("events") || !all["events"].is_array()) {
            FALOG(kASLogError, "Skipping file: %@ as events was nil", file.string());
            continue;
        }
        merged = true;
        for (const auto &e : all["events"]) {
            Value event = fromJSON(e);
            const Value *id = event.get("eventUuid");
            if (!event.isDictionary() || !id || !id->asString()) {
                FALOG(kASLogDebug, "Skipping event, no uuid");
                continue;
            }
            const std::string uuid = *id->asString();
            auto existing = incoming.find(uuid);
            if (existing == incoming.end()) {
                FALOG(kASLogDebug, "adding event %@", uuid);
                incoming.emplace(uuid, std::move(event));
                continue;
            }
            FALOG(kASLogDebug, "The event with uuid of: %@ exists already, keeping one with higher error count", uuid);
            // Both copies describe the same event. If the incoming one has a count, the stored
            // count, or 1 if there is none, is passed on to be added to it; if not, the stored
            // event takes its place after its own count is raised.
            if (existing->second.get("splunkErrorCount")) {
                const Value *count = event.get("splunkErrorCount");
                ensureAndIncrementNumberAtKey(&existing->second, "splunkErrorCount", count ? count->intValue() : 1);
            } else {
                ensureAndIncrementNumberAtKey(&event, "splunkErrorCount", std::nullopt);
                existing->second = std::move(event);
            }
        }
    }
    for (auto &[uuid, event] : incoming) finalEvents.push_back(event);
    return merged;
}

// Runs on _splunkStateQueue, which it needs because it reads and sets the batching flag without a
// lock. The events always go to a file first, as the session uploads from a file that must outlast
// this process.
void DownloadManager::sendEventsSessionId(std::map<std::string, Value> events, const std::string &sessionId) {
    FALOG(kASLogDebug, "In send events with: %@", Value(int64_t(events.size())));
    Value::Array list;
    bool batch = false;
    // Only one batch is under way at a time. Until it ends, new events go out alone and the retry
    // folder is left as it is.
    if (_currentlyBatchingSplunk) {
        FALOG(kASLogDebug, "already batching");
        for (auto &[uuid, event] : events) list.push_back(event);
    } else {
        FALOG(kASLogDebug, "Doing batching");
        batch = addInFailedJobsFinalEvents(events, list);
    }
    json body = {{"clientId", sessionId}, {"events", toJSON(Value(std::move(list)))}};
    const std::string text = body.dump();
    const std::string name = Value::Uuid::random().string();
    std::string path;
    std::error_code ec;
    if (batch) {
        _currentlyBatchingSplunk = true;
        fs::create_directories(retryFolder(), ec);
        path = retryFolder() + "/" + kBatchFileName;
    } else {
        // Before the sync there is no session to upload with, so the record goes straight to the
        // retry folder, where a later batch picks it up.
        const std::string folder = _haveSyncedSplunkState ? recordsFolder() : retryFolder();
        if (!ASDirectoryURLCreatingPath(folder)) {
            FALOG(kASLogError, "SPLUNK Failed due to nil path to file");
            return;
        }
        path = folder + "/" + name;
    }
    if (!writeAtomically(path, text)) {
        FALOG(kASLogError, "SPLUNK Failed due to writing data to file:%@ isBatch: %d with: %@", path, int(batch),
              Value("write failed"));
        // No upload was started, so no completion will come to clear the flag. The same holds for
        // the two resets further down.
        if (batch) _currentlyBatchingSplunk = false;
        return;
    }
    if (!_haveSyncedSplunkState) {
        FALOG(kASLogNotice, "Have not synced splunk, skipping networking");
        return;
    }
    const std::optional<URL> endpoint = analyticsEndpoint();
    if (!_splunkDiscretionarySession || !endpoint) {
        FALOG(kASLogError, "SPLUNK Failed due to nil session or url");
        if (batch) _currentlyBatchingSplunk = false;
        return;
    }
    ul::URLRequest request(*endpoint);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    const int64_t timeout = _ASPreferenceIntegerValue("SplunkTimeout");
    Error error;
    // The description is the file's name, from which handleSplunkReportFinishedResult finds the
    // file again, even for a task adopted after a restart.
    const std::string description = batch ? std::string(kBatchFileName) : name;
    // A negative preference is passed as 0; a value such as 30 is passed as 30.0.
    if (!_splunkDiscretionarySession->startUploadTaskFromFile(request, path, description,
                                                              timeout >= 0 ? double(timeout) : 0, &error)) {
        FALOG(kASLogError, "SPLUNK Failed when creating task");
        if (batch) _currentlyBatchingSplunk = false;
        return;
    }
    FALOG(kASLogDebug, "Sending splunk event:%@", description);
}

void DownloadManager::handleSplunkReportFinishedResult(const std::string &description, bool success) {
    auto self = shared_from_this();
    _splunkStateQueue->async([self, description, success] {
        const bool batch = description == kBatchFileName;
        // Cleared for success and failure alike, before any early return, so that the next event
        // may start a new batch.
        if (batch) self->_currentlyBatchingSplunk = false;
        // Only our own file names: a description is never a path.
        if (description.empty() || description.find('/') != std::string::npos || description.find("..") != std::string::npos)
            return;
        // Must match the folder that sendEventsSessionId chose: batches live in the retry folder,
        // single records in the records folder.
        const std::string file = (batch ? retryFolder() : recordsFolder()) + "/" + description;
        std::error_code ec;
        if (success) {
            if (!fs::remove(file, ec) || ec) FALOG(kASLogError, "Could not remove Splunk file: %@", file);
        } else if (!batch) {
            // A failed single record moves to the retry folder under the same name. A failed batch
            // is already in that folder and is not moved.
            fs::create_directories(retryFolder(), ec);
            fs::rename(file, retryFolder() + "/" + description, ec);
        }
    });
}

}  // namespace software
