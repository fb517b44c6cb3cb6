// The session log of the listener: beta apps' recorded events, written once
// into the crash reporter's log folder, and the store they came from
// emptied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "diagnostics/usage/app_state_listener.h"
#include "diagnostics/usage/session_persistence_manager.h"
#include "platform/analytics/log_submission.h"
#include "platform/base/sibling_temporary.h"
#include "platform/clock/clock.h"
#include "platform/locale/locale.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace diagnostics {

using platform::Value;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.osanalytics.dodo_event_listener", "default");
    return h;
}

// The mobile user's own temporary folder: owner-only, and not a link.
constexpr const char *kTemporaryFolder = "/var/mobile/tmp";

// The replace handler turns invalid UTF-8 into the replacement character; the default handler
// would throw on such a string and abandon the log halfway.
std::string jsonString(const std::string &s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Pretty JSON in the log's style: two-space indent, " : " between key and
// value, an empty array as "[\n\n<indent>]".
void writeJson(std::ostringstream &out, const Value &v, int depth) {
    const std::string indent(size_t(depth) * 2, ' '), inner(size_t(depth + 1) * 2, ' ');
    if (const auto *d = v.asDictionary()) {
        if (d->empty()) {
            out << "{\n\n" << indent << "}";
            return;
        }
        out << "{\n";
        bool first = true;
        for (const auto &[key, value] : *d) {
            out << (first ? "" : ",\n") << inner << jsonString(key) << " : ";
            writeJson(out, value, depth + 1);
            first = false;
        }
        out << "\n" << indent << "}";
    } else if (const auto *a = v.asArray()) {
        if (a->empty()) {
            out << "[\n\n" << indent << "]";
            return;
        }
        out << "[\n";
        for (size_t i = 0; i < a->size(); ++i) {
            out << (i ? ",\n" : "") << inner;
            writeJson(out, (*a)[i], depth + 1);
        }
        out << "\n" << indent << "]";
    } else if (v.isBool()) {
        out << (v.boolValue() ? "true" : "false");
    } else if (v.isInt()) {
        out << v.intValue();
    } else if (v.isUInt()) {
        out << v.uintValue();
    } else if (v.isReal()) {
        // The JSON library writes infinities and NaN as null, so the output stays valid JSON.
        out << nlohmann::json(v.realValue()).dump();
    } else if (v.asString()) {
        out << jsonString(*v.asString());
    } else {
        out << "null";
    }
}

std::string pretty(const Value &v) {
    std::ostringstream out;
    writeJson(out, v, 0);
    return out.str();
}

std::string localTime(time_t t, const char *format) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    // strftime returns 0 when the text does not fit, and the buffer is then unspecified, so the
    // result is an empty string.
    return strftime(text, sizeof text, format, &tm) ? text : "";
}

std::string osVersion() { return platform::analytics::crashReporterIdentity().systemVersion; }

std::string regionFormat() {
    const std::string identifier = platform::locale::currentLocaleIdentifier();
    if (identifier.empty()) return "<unknown>";
    auto parts = platform::locale::componentsFromLocaleIdentifier(identifier);
    auto it = parts.find(platform::locale::kLocaleCountryCode);
    return it != parts.end() && it->second.asString() ? *it->second.asString() : "<none>";
}

// The first entry of the preference list counts; a missing, empty or wrongly typed list gives
// "<unknown>".
std::string language() {
    const Value languages = platform::prefs::copyValue("Ovrin Global Domain", "OvrinLanguages");
    if (const auto *a = languages.asArray(); a && !a->empty() && (*a)[0].asString()) return *(*a)[0].asString();
    return "<unknown>";
}

// An owner-only folder of ours, not a link.
bool ownerOnlyFolder(const std::string &path) {
    // The folder may have existed before with other settings, so type, owner and mode are checked
    // afterwards. lstat reports a link at the end of the path as a link, which fails S_ISDIR. Mode
    // 0700 passes; 0755 fails because 0755 & 0077 is 0055.
    if (!platform::paths::makeDirectories(path, 0700)) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0077) == 0;
}

}  // namespace

// Null selects the live tables, the ones the listener is filling now.
void ADApplicationStateChangeEventListener::writeSessionLog() { writeSessionLogUsingBundles(nullptr); }

// Writes the beta sessions that have events into one log, then empties the store. With null it
// takes the two live tables, marks the log as scheduled and removes only the stored events, so
// bundle records and their keys stay valid for sessions still running. With tables passed in,
// rebuilt from the store, the log is marked unscheduled and the bundle records go too.
void ADApplicationStateChangeEventListener::writeSessionLogUsingBundles(const std::vector<Table> *bundles) {
    logger().notice("Filtering only beta sessions");
    std::vector<const Table *> tables;
    if (bundles)
        for (const auto &t : *bundles) tables.push_back(&t);
    else
        tables = {&activeBundles_, &versedBundles_};
    // Used for the count and again while writing. The count has to come first, because
    // getInfoWithFormatter empties each session's event list.
    auto described = [](const std::shared_ptr<ADBundleSession> &s) { return s->is_beta() && s->eventCount() != 0; };
    int count = 0;
    for (const Table *t : tables)
        for (const auto &[key, session] : *t) count += described(session);
    const bool emptyBundles = bundles != nullptr;
    // Events of apps that are not beta do not count here, yet they leave the store along with the
    // rest.
    if (count == 0) {
        logger().notice("Session log: no events recorded");
        ADSessionPersistenceManager::truncateEventLogWithBundleLog(emptyBundles);
        return;
    }
    const time_t now = std::chrono::system_clock::to_time_t(platform::clock::now());
    auto formatter = [](double at) { return localTime(static_cast<time_t>(at), "%Y-%m-%dT%H:%M:%S%z"); };
    const std::string timestamp = formatter(double(now));

    const std::string folder = platform::paths::resolve(kTemporaryFolder);
    // Held locked while written: one a writer killed midway left goes with
    // the next log instead of staying for good.
    const std::string sibling = folder + "/session";
    std::string temporary;
    int fd = -1;
    // If the folder fails the check, fd stays -1 and the error path below is taken.
    if (ownerOnlyFolder(folder)) {
        platform::removeAbandonedSiblingTemporaries(sibling);
        fd = platform::createSiblingTemporary(sibling, &temporary);
    }
    // Returns before any session is emptied or the store is touched, so the events remain for a
    // later call.
    if (fd < 0) {
        logger().error("Unable to create tmp session log");
        return;
    }
    // The log is two JSON documents: this header on a line of its own, then the pretty-printed
    // body.
    const std::string header = nlohmann::json{{"bug_type", "179"}, {"os_version", osVersion()}}.dump() + "\n";
    const std::string body = pretty(Value(Value::Dictionary{
        {"log_version", Value(2)},
        {"log_timestamp", Value(timestamp)},
        {"region_format", Value(regionFormat())},
        {"language", Value(language())},
        {"os_version", Value(osVersion())},
        {"machine_config", Value(model_)},
        {"sessions_data", Value::array()},
        {"scheduled", Value(!emptyBundles)},
    }));
    // The body is printed with an empty sessions array and cut open there, so the sessions can be
    // appended as text. Quotes inside values are escaped, so the marker cannot match within one.
    // It depends on writeJson's exact spacing: a change to " : " or to the empty-array form must
    // be made here as well.
    static constexpr std::string_view kMarker = "\"sessions_data\" : [";
    const size_t end = body.find(kMarker) + kMarker.size();
    // The empty array prints as "[", two newlines, the indent and "]". end is the index of the
    // first newline, which is kept here; the second, at end + 1, is dropped, and the tail after
    // the sessions resumes at end + 2 with the indent.
    std::string text = header + body.substr(0, end + 1);
    bool first = true;
    for (const Table *t : tables)
        for (const auto &[key, session] : *t) {
            if (!described(session)) continue;
            // This call also clears the session's events, so from here on the text holds them.
            text += (first ? "" : ",\n") + pretty(session->getInfoWithFormatter(formatter));
            first = false;
        }
    text += "\n" + body.substr(end + 2) + "\n";
    bool written = platform::paths::writeAll(fd, text);
    // The mode is set before the file gets its name in the log folder, so other users can read the
    // log as soon as it appears there. A failure is logged but does not stop the log.
    if (::fchmod(fd, 0644) != 0)
        logger().error("Couldn't change the permissions of tempSession log at %s. Error: %@", temporary,
                       std::strerror(errno));
    // On the disk before it has a name: a crash never leaves a named log empty.
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    const std::string logFolder = platform::paths::resolve(kSessionLogFolder);
    const std::string path = logFolder + "/log-sessions-" + localTime(now, "%Y-%m-%d-%H%M%S") + ".session";
    // Linked, not renamed: an existing log (or a link planted in its place) is never replaced.
    if (written && platform::paths::makeDirectories(logFolder) && ::link(temporary.c_str(), path.c_str()) == 0) {
        logger().notice("Session log: %d bundles written to %@", count, path);
    } else {
        logger().error("Couldn't move tempSession from %s to %@. Error: %@", temporary, path,
                       written ? std::strerror(errno) : "the log could not be written");
    }
    ::unlink(temporary.c_str());
    // Reached whether or not the log got its name, since the sessions have already given up their
    // events.
    ADSessionPersistenceManager::truncateEventLogWithBundleLog(emptyBundles);
}

// Rebuilds sessions from the store and logs them. Bundle lines are read first, because event lines
// name their session only by its key. A bad line ends the reading of its file, but what was read
// before it is still written, and both files are then removed.
void ADApplicationStateChangeEventListener::writePreviousSessionLog() {
    std::map<uint32_t, std::shared_ptr<ADBundleSession>> byKey;
    ADSessionPersistenceManager::readBundleEntriesUsingBlock([&](std::string_view line, bool *stop) {
        const std::string text(line);
        // With exceptions turned off, bad text gives a discarded value instead of throwing. The
        // newline at the end of the line is whitespace to the parser.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_array()) {
            logger().error("Unable to serialize %s", text);
            *stop = true;
            return;
        }
        Value::Array array;
        for (const auto &item : json) {
            // Unsigned is tested before integer because the library's integer test is true for
            // unsigned numbers too, and a value above INT64_MAX would not fit int64_t. Nulls and
            // nested values become an empty Value, so later fields keep their positions.
            if (item.is_string()) array.push_back(Value(item.get<std::string>()));
            else if (item.is_boolean()) array.push_back(Value(item.get<bool>()));
            else if (item.is_number_unsigned()) array.push_back(Value(item.get<uint64_t>()));
            else if (item.is_number_integer()) array.push_back(Value(item.get<int64_t>()));
            else if (item.is_number_float()) array.push_back(Value(item.get<double>()));
            else array.push_back(Value());
        }
        auto session = std::make_shared<ADBundleSession>(array);
        if (!session->bundleID()) {
            logger().error("Unable to create bundle from %s", text);
            *stop = true;
            return;
        }
        // If two lines carry the same key, the later one wins.
        byKey[session->key()] = session;
    });
    ADSessionPersistenceManager::readEventEntriesUsingBlock([&](std::string_view line, bool *stop) {
        const std::string text(line);
        // Key, event word, duration and end time, in decimal. "7 8 120 900" adds to the session
        // with key 7 an event in state 8, foreground running, of 120 seconds ending at 900.
        unsigned long long values[4];
        char *at = const_cast<char *>(text.c_str());
        for (auto &value : values) {
            char *next = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so an old error
            // would otherwise reject a good number.
            errno = 0;
            value = std::strtoull(at, &next, 10);
            // next equals at when no digits were found, as on a line with fewer than four numbers.
            // Larger values are refused because the casts below would cut them to 32 bits.
            if (next == at || errno != 0 || value > UINT32_MAX) {
                logger().error("Unable to serialize %s", text);
                *stop = true;
                return;
            }
            at = next;
        }
        const auto key = static_cast<uint32_t>(values[0]);
        // Unlike a malformed line, an unknown key skips just this event and reading goes on.
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            logger().error("Couldn't find bundle corresponding to key %u", key);
            return;
        }
        it->second->appendEvent(ADSessionEvent(uint32_t(values[1]), uint32_t(values[2]), uint32_t(values[3])));
    });
    logger().notice("writing previous session log");
    Table table;
    // Decimal text of distinct keys is distinct, so no session displaces another in the table.
    for (auto &[key, session] : byKey) table[std::to_string(key)] = session;
    std::vector<Table> bundles{std::move(table)};
    writeSessionLogUsingBundles(&bundles);
}

}  // namespace diagnostics
