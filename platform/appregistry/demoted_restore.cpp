#include "platform/appregistry/demoted_restore.h"

#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::appregistry {

namespace {

std::mutex recordMutex;

// The record; none when it is there but cannot be read, so no change is
// written over it. A missing or damaged record is empty.
std::optional<Value::Dictionary> readRecord() {
    Error error;
    auto v = plist::readFile(paths::resolve(kDemotedRestoreRecord), &error);
    if (!v && plist::isUnreadableFileError(error)) return std::nullopt;
    return v && v->asDictionary() ? *v->asDictionary() : Value::Dictionary{};
}

bool writeRecord(const Value::Dictionary &record) {
    const std::string path = paths::resolve(kDemotedRestoreRecord);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return plist::writeFileAtomically(path, Value(record), plist::Format::Xml);
}

bool listHolds(const Value::Dictionary &record, const char *key, const std::string &id) {
    auto it = record.find(key);
    if (it == record.end() || !it->second.asArray()) return false;
    for (const Value &v : *it->second.asArray())
        if (v.isString() && v.stringValue() == id) return true;
    return false;
}

}  // namespace

void restoreDemotedApplication(const std::string &bundleID, const Value &, DemotedRestoreCompletion completion) {
    std::optional<Error> error;
    bool held = false;
    {
        std::lock_guard lock(recordMutex);
        auto read = readRecord();
        if (!read) {
            error = Error::make(kDemotedRestoreErrorDomain, 2, "the record cannot be read");
        } else {
            Value::Dictionary &record = *read;
            held = listHolds(record, "Held", bundleID);
            const Value *failure = record.count("Failures") ? record["Failures"].get(bundleID) : nullptr;
            if (failure && failure->isString()) {
                error = Error::make(kDemotedRestoreErrorDomain, 1, failure->stringValue());
            } else if (!held) {
                Value list = record.count("Restores") && record["Restores"].isArray() ? record["Restores"] : Value::array();
                list.push(Value(bundleID));
                record["Restores"] = std::move(list);
                if (!writeRecord(record)) error = Error::make(kDemotedRestoreErrorDomain, 2, "the record cannot be written");
            }
        }
    }
    if (held || !completion) return;
    dispatch::Queue::global()->async([completion, error] { completion(error); });
}

std::vector<std::string> restoredDemotedApplications() {
    std::lock_guard lock(recordMutex);
    std::vector<std::string> out;
    Value::Dictionary record = readRecord().value_or(Value::Dictionary{});
    if (record.count("Restores") && record["Restores"].asArray())
        for (const Value &v : *record["Restores"].asArray())
            if (v.isString()) out.push_back(v.stringValue());
    return out;
}

bool setDemotedRestoreFailure(const std::string &bundleID, const std::optional<std::string> &text) {
    std::lock_guard lock(recordMutex);
    auto read = readRecord();
    if (!read) return false;
    Value::Dictionary &record = *read;
    Value failures = record.count("Failures") && record["Failures"].isDictionary() ? record["Failures"]
                                                                                    : Value(Value::Dictionary{});
    if (text) failures.set(bundleID, Value(*text));
    else if (auto *d = failures.asDictionary()) d->erase(bundleID);
    record["Failures"] = std::move(failures);
    return writeRecord(record);
}

bool holdDemotedRestore(const std::string &bundleID) {
    std::lock_guard lock(recordMutex);
    auto read = readRecord();
    if (!read) return false;
    Value::Dictionary &record = *read;
    Value list = record.count("Held") && record["Held"].isArray() ? record["Held"] : Value::array();
    list.push(Value(bundleID));
    record["Held"] = std::move(list);
    return writeRecord(record);
}

}  // namespace platform::appregistry
