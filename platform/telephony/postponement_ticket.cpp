/*
 * Keeps a count of releases and an optional failure in one property list on disk, so both outlast
 * the process. Each call reads the whole record under one mutex, and a change writes it back
 * whole.
 */
#include "platform/telephony/postponement_ticket.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/base/numeric.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::telephony {

namespace {

std::mutex recordMutex;

// A file that cannot be read, or whose root is no dictionary, counts as an empty record: no
// failure set, no releases.
Value::Dictionary readRecord() {
    auto v = plist::readFile(paths::resolve(kPostponementTicketRecord));
    return v && v->asDictionary() ? *v->asDictionary() : Value::Dictionary{};
}

bool writeRecord(const Value::Dictionary &record) {
    const std::string path = paths::resolve(kPostponementTicketRecord);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return plist::writeFileAtomically(path, Value(record), plist::Format::Xml);
}

}  // namespace

CTError _CTServerConnectionReleasePostponementTicketLock(const CTServerConnectionRef &connection) {
    if (!connection) return {kCTErrorDomainPOSIX, EINVAL};
    std::lock_guard lock(recordMutex);
    Value::Dictionary record = readRecord();
    // A stored failure answers before the count is touched: with Domain 1 and Code 5 the caller
    // gets {1, 5} and Releases stays as it was. A missing Code answers 0.
    if (const Value *failure = record.count("Failure") ? &record["Failure"] : nullptr; failure && failure->get("Domain")) {
        const int32_t domain = int32_t(failure->get("Domain")->intValue());
        const int32_t code = failure->get("Code") ? int32_t(failure->get("Code")->intValue()) : 0;
        if (domain != 0) return {domain, code};
    }
    // The count read back may already sit at the end of its range.
    record["Releases"] = Value(record.count("Releases") ? saturatingAdd(record["Releases"].intValue(), 1) : int64_t(1));
    if (!writeRecord(record)) return {kCTErrorDomainPOSIX, EIO};
    return {};
}

int64_t postponementTicketReleases() {
    std::lock_guard lock(recordMutex);
    Value::Dictionary record = readRecord();
    return record.count("Releases") ? record["Releases"].intValue() : 0;
}

bool setPostponementTicketReleaseFailure(CTError error) {
    std::lock_guard lock(recordMutex);
    Value::Dictionary record = readRecord();
    // Domain 0 removes the entry instead of storing it; Releases is kept either way.
    if (error.domain == 0) record.erase("Failure");
    else
        record["Failure"] = Value(Value::Dictionary{{"Domain", Value(int64_t(error.domain))}, {"Code", Value(int64_t(error.error))}});
    return writeRecord(record);
}

}  // namespace platform::telephony
