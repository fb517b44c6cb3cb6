/*
 * Writes diagnostic logs into one folder under names that carry their own metadata, and lists them
 * by taking those names apart again, so the naming in writeLogForSubmission and the parsing in
 * submittedLogs must change together. Submit requests and tasking values are preferences in two
 * separate domains, simulated crashes go out as analytics records, and the device identity is put
 * together from device facts on each call.
 */
#include "platform/analytics/log_submission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/analytics/analytics.h"
#include "platform/base/numeric.h"
#include "platform/base/sibling_temporary.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace platform::analytics {
namespace {

constexpr int64_t kSubmissionError = 2;

bool fail(Error *error, const std::string &what) {
    setError(error, Error::make("com.ovrin.platform.analytics.submission", kSubmissionError, what));
    return false;
}

// A type or name becomes one part of a file name.
bool validPart(std::string_view part) {
    // An underscore is refused as well as a slash, because submittedLogs splits names at
    // underscores. The limit counts bytes: 64 pass, 65 do not.
    if (part.empty() || part.size() > 64) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }) && part != "." && part != "..";
}

std::atomic<uint64_t> gCounter{0};

}  // namespace

bool writeLogForSubmission(std::string_view logType, std::string_view logName, const Value &options,
                           const LogWriter &writer, Error *error) {
    if (!validPart(logType) || !validPart(logName)) return fail(error, "invalid log type or name");
    if (!options.isNull() && !options.isDictionary()) return fail(error, "options are no dictionary");
    if (!writer) return fail(error, "no writer");
    const std::string folder = paths::resolve(kSubmissionFolder);
    if (!paths::makeDirectories(folder, 0700)) return fail(error, "cannot make " + folder);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             dispatch::currentDate().time_since_epoch())
                             .count();
    // Seconds, process id and counter together keep names apart: two logs of one process in the
    // same second differ in the last part, as in crash_app_1700000000_412_0 and
    // crash_app_1700000000_412_1. The counter is atomic, so threads writing at once draw different
    // numbers.
    const std::string base = std::string(logType) + "_" + std::string(logName) + "_" + std::to_string(seconds) +
                             "_" + std::to_string(getpid()) + "_" + std::to_string(gCounter++);
    const std::string final = folder + "/" + base + ".log";
    // Owner-only, locked while written and named after no one log: the next
    // log takes away one a writer killed midway left.
    const std::string sibling = folder + "/submission";
    platform::removeAbandonedSiblingTemporaries(sibling);
    std::string temp;
    const int fd = platform::createSiblingTemporary(sibling, &temp);
    if (fd < 0) return fail(error, "cannot create a temporary file in " + folder);
    // The descriptor still belongs to this function: the writer must leave it open, since the
    // fsync and the close come after it whatever it answers.
    const bool wrote = writer(fd);
    const bool synced = fsync(fd) == 0;
    ::close(fd);
    // The data is synced before the rename gives it its final name, so that name appears in one
    // step with the content behind it. A failed writer, sync or rename each ends with the
    // temporary file removed.
    if (!wrote || !synced || rename(temp.c_str(), final.c_str()) != 0) {
        unlink(temp.c_str());
        return fail(error, wrote ? "cannot keep " + final : "the writer failed");
    }
    return true;
}

std::vector<SubmittedLog> submittedLogs() {
    std::vector<std::pair<std::string, SubmittedLog>> found;
    std::error_code ec;
    // With an error code passed, a folder that does not exist gives no entries instead of
    // throwing, so the list is empty before the first log.
    for (const auto &entry : std::filesystem::directory_iterator(paths::resolve(kSubmissionFolder), ec)) {
        const std::string file = entry.path().filename().string();
        if (file.empty() || file[0] == '.' || entry.path().extension() != ".log") continue;
        // <type>_<name>_<seconds>_<pid>_<n>.log
        std::vector<std::string> parts;
        size_t start = 0;
        const std::string stem = entry.path().stem().string();
        for (size_t at; (at = stem.find('_', start)) != std::string::npos; start = at + 1)
            parts.push_back(stem.substr(start, at - start));
        parts.push_back(stem.substr(start));
        if (parts.size() != 5) continue;
        // Padding to 20 digits makes the text comparison numeric; unpadded, "10" would sort before
        // "9". Logs of the same second go by counter, and the file name settles what is left. The
        // min keeps the subtraction from wrapping when a part is longer than 20 characters.
        std::string order = std::string(20 - std::min<size_t>(20, parts[2].size()), '0') + parts[2] + "_" +
                            std::string(20 - std::min<size_t>(20, parts[4].size()), '0') + parts[4] + file;
        found.push_back({order, {parts[0], parts[1], entry.path().string()}});
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<SubmittedLog> out;
    for (auto &f : found) out.push_back(std::move(f.second));
    return out;
}

void submitLogsNow() {
    // The count is read from the preferences as stored: at the top of its
    // range it stays there.
    prefs::setValue(kSubmissionDomain, kSubmitNowRequestsKey, Value(saturatingAdd(submitNowRequests(), 1)));
}

int64_t submitNowRequests() {
    const Value v = prefs::copyValue(kSubmissionDomain, kSubmitNowRequestsKey);
    return v.intValue(0);
}

Value copyTaskingValue(std::string_view key) { return prefs::copyValue(kTaskingDomain, key); }

bool setTaskingValue(std::string_view key, const Value &value, Error *error) {
    return prefs::setValue(kTaskingDomain, key, value, error);
}

void simulateCrash(int64_t pid, uint32_t code, std::string_view reason) {
    submitRecord(kSimulatedCrashRecordKind, Value(Value::Dictionary{{"pid", Value(pid)},
                                                                    {"code", Value(uint64_t{code})},
                                                                    {"reason", Value(reason)}}));
}

CrashReporterIdentity crashReporterIdentity() {
    CrashReporterIdentity identity;
    identity.systemID = devicefacts::stringAnswer("UniqueDeviceID").value_or("");
    identity.hardwareModel = devicefacts::stringAnswer("HardwareModel").value_or("");
    // A fact without an answer becomes empty text while the separators stay: with no build version
    // the text ends in "()".
    identity.systemVersion = devicefacts::stringAnswer("ProductName").value_or("") + " " +
                             devicefacts::stringAnswer("ProductVersion").value_or("") + " (" +
                             devicefacts::stringAnswer("BuildVersion").value_or("") + ")";
    return identity;
}

std::string newIncidentID() { return Value::Uuid::random().string(); }

}  // namespace platform::analytics
