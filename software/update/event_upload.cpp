// The upload half of UMEventRecorder: scans the event folder, sends the
// events in batches of one install and one address, and keeps the retry
// count in each file until the service takes the event or refuses it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/urlload/url.h"
#include "platform/value/plist.h"
#include "software/update/event_recorder.h"
#include "software/update/event_submitter.h"
#include "software/update/update_checkpoints.h"
#include "software/update/update_ipc.h"

namespace software::update {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

// An event file is a few hundred bytes; anything past this is not one.
constexpr off_t kEventFileLimit = 1 << 20;
constexpr int kMaximumAttempts = 4;

bool toJson(const Value &value, nlohmann::json *out, int depth = 0) {
    if (depth > 64) return false;
    switch (value.type()) {
        case Value::Type::Bool: *out = value.boolValue(); return true;
        case Value::Type::Int: *out = value.intValue(); return true;
        case Value::Type::UInt: *out = value.uintValue(); return true;
        case Value::Type::Real:
            if (!std::isfinite(value.realValue())) return false;
            *out = value.realValue();
            return true;
        case Value::Type::String: {
            const std::string &s = *value.asString();
            if (!is_utf8(platform::Bytes(s.begin(), s.end()))) return false;
            *out = s;
            return true;
        }
        case Value::Type::Array: {
            *out = nlohmann::json::array();
            for (const Value &item : *value.asArray()) {
                nlohmann::json j;
                if (!toJson(item, &j, depth + 1)) return false;
                out->push_back(std::move(j));
            }
            return true;
        }
        case Value::Type::Dictionary: {
            *out = nlohmann::json::object();
            for (const auto &[key, item] : *value.asDictionary()) {
                if (!is_utf8(platform::Bytes(key.begin(), key.end()))) return false;
                nlohmann::json j;
                if (!toJson(item, &j, depth + 1)) return false;
                (*out)[key] = std::move(j);
            }
            return true;
        }
        default: return false;  // data, dates, UUIDs and null have no JSON form
    }
}

// The file as a dictionary, only when it is a plain file of this process's
// user that nobody else may write: anything else in the folder could send
// events where it liked.
std::optional<Value> loadEventFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    platform::Bytes bytes;
    bool whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 022) &&
        st.st_size <= kEventFileLimit) {
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        whole = done == bytes.size();
    }
    ::close(fd);
    if (!whole) return std::nullopt;
    std::optional<Value> parsed = platform::plist::parse(bytes);
    if (!parsed || !parsed->isDictionary()) return std::nullopt;
    return parsed;
}

// "Submission Attempts" as a count, whatever kind of number the file holds.
int64_t attemptsIn(const Dictionary &event) {
    auto it = event.find("Submission Attempts");
    if (it == event.end()) return 0;
    if (auto i = it->second.asInt()) return *i;
    if (it->second.isUInt()) return std::numeric_limits<int64_t>::max();
    const double r = it->second.realValue();
    if (!std::isfinite(r)) return r > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return int64_t(std::clamp(r, -1e9, 1e9));
}

std::string localPath(const Dictionary &event) {
    auto it = event.find("Local Path");
    return it == event.end() ? std::string() : it->second.stringValue();
}

std::string stringOf(const Dictionary &event, const char *key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second.stringValue();
}

// Counts batches in and out; `done` runs once all are out.
struct BatchGroup {
    std::mutex mutex;
    std::condition_variable finished;
    size_t outstanding = 0;
    bool sealed = false;
    std::function<void()> done;

    void enter() {
        std::lock_guard lock(mutex);
        ++outstanding;
    }
    void leave() {
        std::function<void()> run;
        {
            std::lock_guard lock(mutex);
            --outstanding;
            if (sealed && outstanding == 0) run = std::move(done);
        }
        finished.notify_all();
        if (run) run();
    }
    // No more batches; `whenDone` runs when the last is out (now if none).
    void seal(std::function<void()> whenDone) {
        std::function<void()> run;
        {
            std::lock_guard lock(mutex);
            sealed = true;
            if (outstanding == 0) run = std::move(whenDone);
            else done = std::move(whenDone);
        }
        if (run) run();
    }
    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return outstanding == 0; });
    }
};

}  // namespace

std::optional<Dictionary> update_event_from_file(const Value &loaded, const std::string &shown) {
    if (!loaded.asDictionary()) return std::nullopt;
    Dictionary event = *loaded.asDictionary();
    auto entry = [&](const char *key) -> const Value * {
        auto found = event.find(key);
        return found == event.end() ? nullptr : &found->second;
    };
    const Value *installId = entry("Install Id");
    const Value *data = entry("Event Data");
    const Value *url = entry("Submission URL");
    const Value *attempts = entry("Submission Attempts");
    const Value *last = entry("Last Submission Attempt");
    if (!installId || !installId->isString()) {
        log_update_message(true, "%@ has missing or bogus install identifier\n", shown);
        return std::nullopt;
    }
    if (!data || !data->isDictionary()) {
        log_update_message(true, "%@ has missing or bogus event data\n", shown);
        return std::nullopt;
    }
    if (!url || !url->isString()) {
        log_update_message(true, "%@ has missing or bogus submission URL\n", shown);
        return std::nullopt;
    }
    if (attempts && !attempts->isNumber()) {
        log_update_message(true, "%@ has bogus submission attempt count\n", shown);
        return std::nullopt;
    }
    if (last && !last->isDate()) {
        log_update_message(true, "%@ has bogus last submission attempt date\n", shown);
        return std::nullopt;
    }
    if (bool(attempts) != bool(last)) {
        log_update_message(true, "%@ has incomplete last submission attempt data\n", shown);
        return std::nullopt;
    }
    return event;
}

std::optional<platform::Bytes> update_events_submission_body(const std::vector<Dictionary> &events) {
    Dictionary body;
    Value array = Value::array();
    for (const Dictionary &event : events) {
        auto it = event.find("Event Data");
        array.push(it == event.end() ? Value() : it->second);
    }
    if (!events.empty()) {
        auto it = events.front().find("Install Id");
        body["clientId"] = it == events.front().end() ? Value() : it->second;
    }
    body["events"] = std::move(array);
    const Value object(std::move(body));
    nlohmann::json json;
    std::string text;
    bool valid = toJson(object, &json);
    if (valid) {
        try {
            text = json.dump();
        } catch (const nlohmann::json::exception &) {
            valid = false;
        }
    }
    if (!valid) {
        log_update_message(true, "unable to convert event to JSON\n");
        log_update_message(true, "event: %@\n", object.description());
        return std::nullopt;
    }
    return platform::Bytes(text.begin(), text.end());
}

std::optional<platform::Bytes> UMEventRecorder::_submissionBodyForEvents(const std::vector<Dictionary> &events) const {
    return update_events_submission_body(events);
}

double update_event_retry_interval(const Dictionary &event, double now) {
    const int64_t n = attemptsIn(event);
    if (n > kMaximumAttempts) return std::numeric_limits<double>::infinity();
    auto last = event.find("Last Submission Attempt");
    const std::optional<Value::Date> lastDate = last == event.end() ? std::nullopt : last->second.asDate();
    if (!lastDate || !std::isfinite(lastDate->secondsSinceReference)) return 0;
    // The count comes from a file: a shift by it must stay within 1..4.
    const int64_t shift = std::clamp<int64_t>(n, 1, kMaximumAttempts) - 1;
    const double next = lastDate->secondsSinceReference + double(int64_t(120) << shift);
    return next - now;
}

double UMEventRecorder::_timeIntervalUntilRetry(const Dictionary &event) const {
    return update_event_retry_interval(event, platform::dispatch::currentDateSinceReferenceDate());
}

std::vector<Dictionary> UMEventRecorder::_pendingEvents() {
    std::vector<Dictionary> pending;
    const std::string folder = _eventDirectory();
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        log_update_message(true, "failed to create enumerator of path: %@\n", folder);
        return pending;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.empty() || name[0] == '.' || path.extension() != ".plist") continue;
        std::error_code kindError;
        if (!it->is_regular_file(kindError) || it->is_symlink(kindError)) {
            log_update_message(true, "unable to load event from %@\n", path.string());
            continue;
        }
        const std::string shown = path.string();
        // Claimed before it is read: a batch still sending it (and then
        // removing or rewriting it) is over by the time this reads it.
        {
            std::lock_guard lock(claimedMutex_);
            if (!claimed_.insert(shown).second) continue;
        }
        auto unclaim = [&] {
            std::lock_guard lock(claimedMutex_);
            claimed_.erase(shown);
        };
        std::optional<Value> loaded = loadEventFile(shown);
        if (!loaded) {
            unclaim();
            log_update_message(true, "unable to load event from %@\n", shown);
            continue;
        }
        std::optional<Dictionary> valid = update_event_from_file(*loaded, shown);
        if (!valid) {
            unclaim();
            continue;
        }
        Dictionary event = std::move(*valid);
        const bool last = event.count("Last Submission Attempt") != 0;
        if (last) {
            const double wait = _timeIntervalUntilRetry(event);
            if (wait > 0) {
                unclaim();
                log_update_message(true, "will retry submission of %@ in %g seconds\n",
                                   "file://" + shown, wait);
                _scheduleEventSubmissionRetry();
                continue;
            }
        }
        event["Local Path"] = Value(shown);
        pending.push_back(std::move(event));
    }
    return pending;
}

void UMEventRecorder::_releaseEvents(const std::vector<Dictionary> &events) {
    std::lock_guard lock(claimedMutex_);
    for (const Dictionary &event : events) claimed_.erase(localPath(event));
}

void UMEventRecorder::submitEventsInBackground(bool background) { submitEventsInBackgroundWithOptions(background, nullptr); }

void UMEventRecorder::submitEvents() { submitEventsInBackground(false); }

void UMEventRecorder::submitEventsInBackgroundWithOptions(bool background, const Value *options) {
    std::vector<Dictionary> pending = _pendingEvents();
    if (background) platform::ipc::beginTransaction();
    auto group = std::make_shared<BatchGroup>();
    const std::optional<std::string> base = configuredBase();
    while (!pending.empty()) {
        const Dictionary first = pending.front();
        const std::string url = stringOf(first, "Submission URL");
        const std::string installId = stringOf(first, "Install Id");
        std::optional<platform::urlload::URL> parsed = platform::urlload::URL::fromString(url);
        if (!parsed || !parsed->isHTTP()) {
            log_update_message(true, "invalid url string %@\n", url);
            _releaseEvents({first});
            pending.erase(pending.begin());
            continue;
        }
        // Only where the service's own address leads, and only over HTTPS.
        if (!base || !update_metrics_url_under_base(url, *base)) {
            log_update_message(true, "not posting to %@: not under the event service's HTTPS address\n", url);
            _releaseEvents({first});
            pending.erase(pending.begin());
            continue;
        }
        std::vector<Dictionary> batch;
        std::vector<Dictionary> rest;
        for (Dictionary &event : pending) {
            if (stringOf(event, "Install Id") == installId && stringOf(event, "Submission URL") == url)
                batch.push_back(std::move(event));
            else
                rest.push_back(std::move(event));
        }
        pending = std::move(rest);
        group->enter();
        // Let go once the batch's files were removed or rewritten.
        auto self = shared_from_this();
        _submitEvents(batch, url, background, options, [self, batch, group] {
            self->_releaseEvents(batch);
            group->leave();
        });
    }
    if (background) {
        group->seal([] { platform::dispatch::Queue::global()->async([] { platform::ipc::endTransaction(); }); });
        return;
    }
    group->seal([] {});
    group->wait();
}

void UMEventRecorder::_submitEvents(std::vector<Dictionary> events, const std::string &url, bool background,
                                    const Value *options, std::function<void()> completion) {
    std::optional<platform::Bytes> body = _submissionBodyForEvents(events);
    if (!body) {
        if (events.size() >= 2) {
            _submitIndividualEvents(std::move(events), url, options, std::move(completion));
        } else {
            _removeEvents(events);  // an event that cannot be encoded never will be
            completion();
        }
        return;
    }
    auto self = shared_from_this();
    const std::optional<Value> kept = options ? std::optional<Value>(*options) : std::nullopt;
    const size_t count = events.size();
    submitter_->submitEventDataToURLInBackgroundWithOptionsCompletionHandler(
        std::move(*body), url, background, options,
        [self, events = std::move(events), url, kept, count, completion](
            const std::optional<platform::urlload::URLResponse> &response, const std::optional<platform::Error> &error) {
            if (error || !response) {
                log_update_message(true, "POST failed: %@\n",
                                   error ? error->description() : std::string("no response"));
            } else if (response->statusCode() == 200) {
                log_update_message(true, "%d events successfully submitted\n", int(count));
                self->_removeEvents(events);
            } else {
                const int status = response->statusCode();
                log_update_message(true, "server rejected submission: %d\n", status);
                if (status < 500 && events.size() >= 2) {
                    self->_submitIndividualEvents(events, url, kept ? &*kept : nullptr, completion);
                    return;
                }
                if (status < 500) self->_removeEvents(events);
                else if (self->_updateRetryInformationForEvents(events)) self->_scheduleEventSubmissionRetry();
            }
            completion();
        });
}

void UMEventRecorder::_submitIndividualEvents(std::vector<Dictionary> events, const std::string &url,
                                              const Value *options, std::function<void()> completion) {
    auto group = std::make_shared<BatchGroup>();
    for (Dictionary &event : events) {
        group->enter();
        _submitEvents({std::move(event)}, url, false, options, [group] { group->leave(); });
    }
    group->seal([completion] { platform::dispatch::Queue::global()->async(completion); });
}

bool UMEventRecorder::_updateRetryInformationForEvents(const std::vector<Dictionary> &events) {
    bool kept = false;
    const Value now(Value::Date{platform::dispatch::currentDateSinceReferenceDate()});
    for (const Dictionary &event : events) {
        const std::string path = localPath(event);
        const int64_t n = std::max<int64_t>(attemptsIn(event), 0);
        if (n < kMaximumAttempts) {
            Dictionary copy = event;
            copy.erase("Local Path");
            copy["Submission Attempts"] = Value(n + 1);
            copy["Last Submission Attempt"] = now;
            if (platform::plist::writeFileAtomically(path, Value(std::move(copy)), platform::plist::Format::Xml,
                                                     nullptr, 0644))
                kept = true;
        } else if (::unlink(path.c_str()) != 0) {
            log_update_message(true, "unable to remove %@: %s\n", path, std::strerror(errno));
        }
    }
    return kept;
}

void UMEventRecorder::_removeEvents(const std::vector<Dictionary> &events) {
    for (const Dictionary &event : events) {
        const std::string path = localPath(event);
        if (::unlink(path.c_str()) != 0)
            log_update_message(true, "unable to remove %@: %s\n", path, std::strerror(errno));
    }
}

void UMEventRecorder::_scheduleEventSubmissionRetry() {
    bool expected = false;
    if (!submissionPending_.compare_exchange_strong(expected, true)) return;
    platform::ipc::beginTransaction();
    auto self = shared_from_this();
    platform::dispatch::Queue::global()->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(_retryInterval())),
        [self] {
            self->submissionPending_.store(false);
            self->submitEventsInBackground(true);
            platform::ipc::endTransaction();
        });
}

}  // namespace software::update
