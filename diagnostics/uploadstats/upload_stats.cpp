/*
 * Turns a caller's plain arguments into typed transfer records and, next to them, into one line of
 * text. A create call makes the record and starts the description with the name of its kind, a
 * setup call fills the fields and appends " name:value" parts, add calls hang child records on it,
 * and a free call drops the caller's reference and empties the text. The description may be null
 * throughout, but setup and typed add calls need a live record, so create comes first. Times
 * arrive in seconds and are stored as whole milliseconds. Booleans are stored as truth values but
 * printed as numbers.
 */
#include "diagnostics/uploadstats/upload_stats.h"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/base/numeric.h"

namespace diagnostics::uploadstats {

// The plugin host finds this by its plain name through dlsym. A const at namespace scope has
// external linkage only if an earlier declaration makes it extern, so that declaration has to
// stay.
const double UploadStatsPluginVersionNumber = 1.0;
const char UploadStatsPluginVersionString[] = "UploadStatsPlugin 1.0";

namespace {

// 11323 days of 86400 seconds: 31 years of 365 days and 8 leap days.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Milliseconds, rounded half away from zero; NaN gives 0 and values past the
// 64-bit range clamp, so bad input never reaches an undefined conversion.
int64_t roundedMilliseconds(double seconds) {
    // Rounding has to come before the conversion: 0.0015 s is 1.5 ms and becomes 2, where cutting
    // off the fraction alone would give 1.
    return platform::truncatedInt64(std::round(seconds * 1000.0));
}

// Appends one printf-formatted part to the description, if there is one.
[[gnu::format(printf, 2, 3)]] void append(std::string *description, const char *format, ...) {
    // Lets callers append without testing the pointer themselves.
    if (!description) return;
    va_list args;
    va_start(args, format);
    char buffer[256];
    va_list copy;
    // vsnprintf uses up the list it is given. The first pass therefore works on a copy, and the
    // original stays usable for a second pass.
    va_copy(copy, args);
    // Returns the full length the text needs without its terminator, even when the buffer was too
    // small for it.
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    // 255 characters still fit beside the terminator; from 256 on the text was cut and is
    // formatted again below. An empty result or an error appends nothing.
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
        description->append(buffer, static_cast<size_t>(n));
    } else if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a terminator; it is taken off
        // again so that no NUL ends up inside the description.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, args);
        big.pop_back();
        description->append(big);
    }
    va_end(args);
}

// What "%@" prints: a string as it is, a missing object as "(null)".
const char *objectText(const char *text) { return text ? text : "(null)"; }
// Returns a string by value, since the number's description is not a stored C string. A caller
// that needs a char pointer must use it within the same expression.
std::string objectText(const QFNumber *number) { return number ? number->description() : "(null)"; }

// A null text leaves the field unset instead of storing an empty string.
void setString(TransferMetricsRecord *record, std::string_view key, const char *text) {
    if (text) record->setValueForKey(key, platform::Value(text));
}

// Replaces whatever the caller's pointer held. The record pointer itself must not be null, while
// the description may be.
template <class T>
bool create(std::shared_ptr<T> *record, std::string *description, const char *name) {
    *record = std::make_shared<T>();
    // Assigned, not appended, so a string reused from an earlier record starts afresh.
    if (description) *description = name;
    return true;
}

// Drops one reference only: a record that was added to a parent lives on through the parent's
// list. Either argument may be null.
template <class T>
bool release(std::shared_ptr<T> *record, std::string *description) {
    if (record) record->reset();
    if (description) {
        description->clear();
        // clear alone keeps the capacity; this asks the string to give the memory back.
        description->shrink_to_fit();
    }
    return true;
}

// The relationships of the record classes, as the operation a name forms.
constexpr std::array<std::string_view, 10> kRelationshipOperations = {
    "addChunkingError:",  "addChunkingInfos:",  "addAuthHttpInfos:", "addContainerHttpInfos:",
    "addCompleteHttpInfos:", "addCancelError:", "addError:",        "addUnderlyingErrors:",
    "addTcpInfo:",        "addHttpError:"};

// Sets an optional boolean object's truth value, if given.
void setOptionalBool(TransferMetricsRecord *record, std::string_view key, const QFNumber *value) {
    // Keeps "not given" apart from false: a null number leaves the field unset.
    if (value) record->setValueForKey(key, platform::Value(value->boolValue()));
}

// A number readable as a signed 64-bit integer: an integer in range, or a
// real with no fraction inside the range.
std::optional<int64_t> readInt64(const QFNumber *number) {
    // A boolean is not taken as 0 or 1 here, although it is a number object too.
    if (!number || number->isBool()) return std::nullopt;
    if (number->isUnsigned()) {
        uint64_t u = number->unsignedIntegerValue();
        // Compared as unsigned, so 2 to the power 63, one above the signed maximum, is refused
        // before the cast could change its value.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (number->isReal()) {
        double d = number->doubleValue();
        // The upper bound is exactly 2 to the power 63 and is excluded, because the signed maximum
        // itself has no exact double. The negated test also refuses NaN, for which both
        // comparisons are false. A value such as 2.5 fails the comparison with its truncated form.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    // What is left is a signed integer, which fits as it is.
    return number->integerValue();
}

// The outcome fields uploads and downloads both end with.
void setOutcome(TransferMetricsRecord *record, std::string *description, int allItemsSuccessful,
                int32_t itemCountSuccessful, int allItemsFailed, int32_t itemCountFailed, const char *skContainerId) {
    // Any non-zero argument is stored as true.
    record->setValueForKey("allItemsSuccessful", platform::Value(allItemsSuccessful != 0));
    record->setValueForKey("itemCountSuccessful", platform::Value(itemCountSuccessful));
    record->setValueForKey("allItemsFailed", platform::Value(allItemsFailed != 0));
    record->setValueForKey("itemCountFailed", platform::Value(itemCountFailed));
    setString(record, "skContainerId", skContainerId);
    // %hhu prints the low byte of the argument, so 2 prints as 2, but 256 prints as 0 although the
    // field is true.
    append(description, " allItemsSuccessful:%hhu", static_cast<unsigned char>(allItemsSuccessful));
    append(description, " itemCountSuccessful:%d", itemCountSuccessful);
    append(description, " allItemsFailed:%hhu", static_cast<unsigned char>(allItemsFailed));
    append(description, " itemCountFailed:%d", itemCountFailed);
    append(description, " skContainerId:%s", objectText(skContainerId));
}

// The TCP table's values as its printf formats take them.
template <class T>
T widen(T v) {
    // Types other than uint64_t pass through unchanged, and the usual promotions of variadic
    // arguments apply.
    return v;
}
// The plain overload is preferred to the template for uint64_t. That type is unsigned long on some
// platforms and unsigned long long on others, and a variadic argument has to match its format
// exactly.
unsigned long long widen(uint64_t v) { return v; }
}  // namespace

extern "C" {

// Takes seconds counted from the start of 2001 and gives milliseconds since 1970: 1.0 becomes
// 978307201000, and -978307200.0 becomes 0.
int64_t CHKSOWDTimestampForAbsoluteTime(double absoluteTime) {
    return roundedMilliseconds(absoluteTime + kSecondsFrom1970To2001);
}

// A length of time needs no offset: 0.25 becomes 250, and negative intervals stay negative.
int64_t CHKSOWDDurationMillisecondsForTimeInterval(double interval) { return roundedMilliseconds(interval); }

// Splits a URL over up to three fields. A null key skips its part, and a null or unparsable URL
// leaves the record as it was.
void PM_CFURLSetFromCompoundPropertyName(TransferMetricsRecord *object, const char *schemeKey,
                                         const char *hostKey, const char *portKey, const char *url) {
    if (!object || !url) return;
    CURLU *parsed = curl_url();
    if (!parsed) return;
    // The flag lets URLs parse even if libcurl has no support for their scheme, since nothing is
    // fetched here.
    if (curl_url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *part = nullptr;
        // An empty part counts as missing, so the field stays unset and does not become an empty
        // string.
        if (schemeKey && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part && *part)
            object->setValueForKey(schemeKey, platform::Value(part));
        // Each part is a string that the caller must release. The pointer is then set to null
        // because the next lookup may be skipped or fail, and the following curl_free would
        // otherwise release the same string again.
        curl_free(part);
        part = nullptr;
        if (hostKey && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part)
            object->setValueForKey(hostKey, platform::Value(part));
        curl_free(part);
        part = nullptr;
        // Stays -1 when the URL names no port. No default is asked for, so an https URL without a
        // port gives -1, while one with ":443" gives 443.
        int64_t port = -1;
        if (curl_url_get(parsed, CURLUPART_PORT, &part, 0) == CURLUE_OK && part) port = std::strtoll(part, nullptr, 10);
        curl_free(part);
        // Stored even when it is -1, which tells a parsed URL without a port from one that did not
        // parse.
        if (portKey) object->setValueForKey(portKey, platform::Value(port));
    }
    // Reached on a failed parse as well, so the handle is released either way.
    curl_url_cleanup(parsed);
}

// A null error or a null key leaves earlier values in place, so calling this without an error does
// not clear the fields.
void PM_CFErrorSetFromCompoundPropertyName(TransferMetricsRecord *object, const char *domainKey,
                                           const char *codeKey, const platform::Error *error) {
    if (!object || !error) return;
    if (domainKey) object->setValueForKey(domainKey, platform::Value(error->domain()));
    if (codeKey) object->setValueForKey(codeKey, platform::Value(error->code()));
}

// Turns the caller's name into an operation, matches it, and derives the list name from the match:
// "tcpInfo" and "TcpInfo" both become "addTcpInfo:" and then the list "tcpInfo". Returns false
// when the name is not known or the record refuses the member.
bool PM_AddMemberToRelationship(TransferMetricsRecord *object, const char *name,
                                const platform::runtime::Id &member) {
    // An empty name has no first character to raise.
    if (!object || !name || !*name) return false;
    std::string relationship(name);
    std::string operation = "add" + relationship + ":";
    // Index 3 is the first character after "add", which exists because empty names were turned
    // away. Only ASCII letters are raised, whatever the locale.
    if (operation[3] >= 'a' && operation[3] <= 'z') operation[3] = static_cast<char>(operation[3] - 'a' + 'A');
    // The operation comes from the caller's text: only the records' own
    // relationships may be invoked.
    bool known = false;
    // The whole text has to match, so "tcpInfo:withObject" fails even though it starts like a
    // known name.
    for (std::string_view allowed : kRelationshipOperations) known = known || allowed == operation;
    if (!known) return false;
    // Drops the 3 characters of "add" and the final colon, 4 in all.
    std::string list = operation.substr(3, operation.size() - 4);
    // Each entry in the table has a capital after "add", so the subtraction always gives a
    // lower-case letter.
    list[0] = static_cast<char>(list[0] - 'A' + 'a');
    // The table covers the relationships of all record kinds, so a known name may still not belong
    // to this record. addMember refuses that case, as well as a member of the wrong kind or a null
    // one.
    return object->addMember(list, member);
}

bool CHKSOWDLogChunkingInfoCreate(std::shared_ptr<OWDCHKSChunkingInfo> *record, std::string *description) {
    return create(record, description, "ChunkingInfo");
}

// Both times are converted once and used for the field and for the text, so the two cannot
// disagree.
bool CHKSOWDLogChunkingInfoSetup(OWDCHKSChunkingInfo *record, std::string *description, int64_t chunkCount,
                                 int64_t byteCount, double startTime, double duration, int cancelled) {
    int64_t start = CHKSOWDTimestampForAbsoluteTime(startTime);
    int64_t ms = CHKSOWDDurationMillisecondsForTimeInterval(duration);
    record->setValueForKey("chunkCount", platform::Value(chunkCount));
    record->setValueForKey("byteCount", platform::Value(byteCount));
    record->setValueForKey("startTime", platform::Value(start));
    record->setValueForKey("duration", platform::Value(ms));
    record->setValueForKey("cancelled", platform::Value(cancelled != 0));
    append(description, " chunkCount:%lld", static_cast<long long>(chunkCount));
    append(description, " byteCount:%lld", static_cast<long long>(byteCount));
    append(description, " startTime:%lld", static_cast<long long>(start));
    append(description, " duration:%lld", static_cast<long long>(ms));
    // Prints the argument as it came: a 2 appears as 2 although the field holds true.
    append(description, " cancelled:%d", cancelled);
    return true;
}

void CHKSOWDLogChunkingInfoAddChunkingError(OWDCHKSChunkingInfo *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("chunkingError", error);
}

bool CHKSOWDLogChunkingInfoFree(std::shared_ptr<OWDCHKSChunkingInfo> *record, std::string *description) {
    return release(record, description);
}

// Takes the common base type, so upload and download records share it. Call it between create and
// the record's own setup to get the request fields first in the text.
bool CHKSOWDLogRequestInfoSetup(TransferMetricsRecord *record, std::string *description, const char *clientId,
                                double startTime, double duration, int32_t itemCount) {
    int64_t start = CHKSOWDTimestampForAbsoluteTime(startTime);
    int64_t ms = CHKSOWDDurationMillisecondsForTimeInterval(duration);
    setString(record, "clientId", clientId);
    record->setValueForKey("startTime", platform::Value(start));
    record->setValueForKey("duration", platform::Value(ms));
    record->setValueForKey("itemCount", platform::Value(itemCount));
    append(description, " clientId:%s", objectText(clientId));
    append(description, " startTime:%lld", static_cast<long long>(start));
    append(description, " duration:%lld", static_cast<long long>(ms));
    append(description, " itemCount:%d", itemCount);
    return true;
}


bool CHKSOWDLogPutRequestInfoCreate(std::shared_ptr<OWDCHKSPutRequestInfo> *record, std::string *description) {
    return create(record, description, "PutRequestInfo");
}

// Each of the first three counts comes with a flag telling whether it is known. With flags 0, 1, 5
// and counts 99, 2, 3, only the 2 and the 3 reach the record and the text; a known count of 0 is
// kept as well.
bool CHKSOWDLogPutRequestInfoSetup(OWDCHKSPutRequestInfo *record, std::string *description,
                                   int hasItemsAlreadyPresentCount, int32_t itemsAlreadyPresentCount,
                                   int hasItemsPartiallyPresentCount, int32_t itemsPartiallyPresentCount,
                                   int hasItemsNotPresentCount, int32_t itemsNotPresentCount,
                                   int32_t chunksUploaded, int allItemsSuccessful, int32_t itemCountSuccessful,
                                   int allItemsFailed, int32_t itemCountFailed, const char *skContainerId) {
    // Keeps a count's flag, value, key and format together, so the two loops below cannot pair
    // them wrongly.
    struct Count {
        int present;
        int32_t value;
        const char *name;
        const char *format;
    };
    const Count counts[] = {
        {hasItemsAlreadyPresentCount, itemsAlreadyPresentCount, "itemsAlreadyPresentCount",
         " itemsAlreadyPresentCount:%d"},
        {hasItemsPartiallyPresentCount, itemsPartiallyPresentCount, "itemsPartiallyPresentCount",
         " itemsPartiallyPresentCount:%d"},
        {hasItemsNotPresentCount, itemsNotPresentCount, "itemsNotPresentCount", " itemsNotPresentCount:%d"},
    };
    for (const Count &count : counts) {
        // Skipping leaves the field unset, which a reader can tell from a count of zero.
        if (!count.present) continue;
        record->setValueForKey(count.name, platform::Value(count.value));
    }
    record->setValueForKey("chunksUploaded", platform::Value(chunksUploaded));
    // A second pass over the same table, with the same test, so the text names exactly the counts
    // that were stored.
    for (const Count &count : counts) {
        if (count.present) append(description, count.format, count.value);
    }
    append(description, " chunksUploaded:%d", chunksUploaded);
    // Comes last because the outcome parts end the text of uploads and downloads alike.
    setOutcome(record, description, allItemsSuccessful, itemCountSuccessful, allItemsFailed, itemCountFailed,
               skContainerId);
    return true;
}

void CHKSOWDLogPutRequestInfoAddChunkingInfos(OWDCHKSPutRequestInfo *record,
                                              const std::shared_ptr<OWDCHKSChunkingInfo> &info) {
    // The typed functions give the list name directly and skip the name matching. It is plain
    // text, so a misspelling would not be caught at compile time.
    record->addMember("chunkingInfos", info);
}
void CHKSOWDLogPutRequestInfoAddAuthHttpInfos(OWDCHKSPutRequestInfo *record,
                                              const std::shared_ptr<OWDCHKSHttpInfo> &info) {
    record->addMember("authHttpInfos", info);
}
void CHKSOWDLogPutRequestInfoAddContainerHttpInfos(OWDCHKSPutRequestInfo *record,
                                                   const std::shared_ptr<OWDCHKSHttpInfo> &info) {
    record->addMember("containerHttpInfos", info);
}
// The same HTTP record may be added here and to another list; both then refer to one object.
void CHKSOWDLogPutRequestInfoAddCompleteHttpInfos(OWDCHKSPutRequestInfo *record,
                                                  const std::shared_ptr<OWDCHKSHttpInfo> &info) {
    record->addMember("completeHttpInfos", info);
}
void CHKSOWDLogPutRequestInfoAddCancelError(OWDCHKSPutRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("cancelError", error);
}
void CHKSOWDLogPutRequestInfoAddError(OWDCHKSPutRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("error", error);
}
// Empties the caller's pointer and text; children go with the record only if nothing else refers
// to them.
bool CHKSOWDLogPutRequestInfoFree(std::shared_ptr<OWDCHKSPutRequestInfo> *record, std::string *description) {
    return release(record, description);
}

bool CHKSOWDLogGetRequestInfoCreate(std::shared_ptr<OWDCHKSGetRequestInfo> *record, std::string *description) {
    return create(record, description, "GetRequestInfo");
}

// Fills the download's own fields, then hands over to the outcome step that uploads use too. The
// shared request fields are not set here; they need their own call beforehand.
bool CHKSOWDLogGetRequestInfoSetup(OWDCHKSGetRequestInfo *record, std::string *description,
                                   int32_t itemsNeedingChunks, int64_t localBytes, int64_t resumedBytes,
                                   int allItemsSuccessful, int32_t itemCountSuccessful, int allItemsFailed,
                                   int32_t itemCountFailed, const char *skContainerId) {
    record->setValueForKey("itemsNeedingChunks", platform::Value(itemsNeedingChunks));
    record->setValueForKey("localBytes", platform::Value(localBytes));
    record->setValueForKey("resumedBytes", platform::Value(resumedBytes));
    append(description, " itemsNeedingChunks:%d", itemsNeedingChunks);
    // Cast to long long because int64_t may be a different type from the one %lld expects.
    append(description, " localBytes:%lld", static_cast<long long>(localBytes));
    append(description, " resumedBytes:%lld", static_cast<long long>(resumedBytes));
    setOutcome(record, description, allItemsSuccessful, itemCountSuccessful, allItemsFailed, itemCountFailed,
               skContainerId);
    return true;
}

// The HTTP and error lists carry the same names as those of an upload, so either kind of request
// is read the same way.
void CHKSOWDLogGetRequestInfoAddAuthHttpInfos(OWDCHKSGetRequestInfo *record,
                                              const std::shared_ptr<OWDCHKSHttpInfo> &info) {
    record->addMember("authHttpInfos", info);
}
void CHKSOWDLogGetRequestInfoAddContainerHttpInfos(OWDCHKSGetRequestInfo *record,
                                                   const std::shared_ptr<OWDCHKSHttpInfo> &info) {
    record->addMember("containerHttpInfos", info);
}
void CHKSOWDLogGetRequestInfoAddCompleteHttpInfos(OWDCHKSGetRequestInfo *record,
                                                  const std::shared_ptr<OWDCHKSHttpInfo> &info) {
    record->addMember("completeHttpInfos", info);
}
void CHKSOWDLogGetRequestInfoAddCancelError(OWDCHKSGetRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("cancelError", error);
}
void CHKSOWDLogGetRequestInfoAddError(OWDCHKSGetRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("error", error);
}
bool CHKSOWDLogGetRequestInfoFree(std::shared_ptr<OWDCHKSGetRequestInfo> *record, std::string *description) {
    return release(record, description);
}

bool CHKSOWDLogErrorCreate(std::shared_ptr<OWDCHKSError> *record, std::string *description) {
    return create(record, description, "Error");
}

// With a null domain the field stays unset and the text shows (null), while the code is stored in
// either case.
bool CHKSOWDLogErrorSetup(OWDCHKSError *record, std::string *description, const char *domain, int32_t code) {
    setString(record, "domain", domain);
    record->setValueForKey("code", platform::Value(code));
    append(description, " domain:%s", objectText(domain));
    append(description, " code:%d", code);
    return true;
}

// An error can hold further errors, so a chain of causes becomes a tree of records.
void CHKSOWDLogErrorAddUnderlyingErrors(OWDCHKSError *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("underlyingErrors", error);
}

bool CHKSOWDLogErrorFree(std::shared_ptr<OWDCHKSError> *record, std::string *description) {
    return release(record, description);
}

bool CHKSOWDLogHttpInfoCreate(std::shared_ptr<OWDCHKSHttpInfo> *record, std::string *description) {
    return create(record, description, "HttpInfo");
}

// Stores all fields first and builds the text afterwards. Many neighbouring arguments are plain
// integers that convert to one another silently, so a swapped pair compiles; check the order
// against the declaration when changing a call.
bool CHKSOWDLogHttpInfoSetup(OWDCHKSHttpInfo *record, std::string *description, const char *url,
                             int connectionReused, double startTime, double responseReceivedDuration,
                             double duration, int32_t httpStatus, int32_t requestSize, int32_t responseSize,
                             int transactionComplete, int timedOut, int cancelled, const char *interfaceIdentifier,
                             int requiresPowerPluggedIn, int allowsDozeSyncScheduling, int allowsCellular,
                             int forceNondiscretionary, int fastFail, int32_t qualityOfService, int proxyUsed,
                             int32_t adaptiveTcpWriteTimeout, int32_t adaptiveTcpReadTimeout,
                             const QFNumber *finalTryInRequest, const QFNumber *inlineEdgeComplete,
                             const QFNumber *networkServiceType) {
    int64_t start = CHKSOWDTimestampForAbsoluteTime(startTime);
    int64_t responseMs = CHKSOWDDurationMillisecondsForTimeInterval(responseReceivedDuration);
    int64_t ms = CHKSOWDDurationMillisecondsForTimeInterval(duration);
    auto flag = [record](const char *key, int value) { record->setValueForKey(key, platform::Value(value != 0)); };
    // Widens 32-bit arguments, so these numbers are all stored as signed 64-bit values.
    auto integer = [record](const char *key, int64_t value) { record->setValueForKey(key, platform::Value(value)); };

    // A null or unparsable URL leaves the three locator fields unset; the rest of the record is
    // filled regardless.
    PM_CFURLSetFromCompoundPropertyName(record, "locatorScheme", "locatorHostname", "locatorPort", url);
    flag("connectionReused", connectionReused);
    integer("startTime", start);
    integer("responseReceivedDuration", responseMs);
    integer("duration", ms);
    integer("httpStatus", httpStatus);
    integer("requestSize", requestSize);
    integer("responseSize", responseSize);
    flag("transactionComplete", transactionComplete);
    flag("timedOut", timedOut);
    flag("cancelled", cancelled);
    setString(record, "interfaceIdentifier", interfaceIdentifier);
    flag("requiresPowerPluggedIn", requiresPowerPluggedIn);
    flag("allowsDozeSyncScheduling", allowsDozeSyncScheduling);
    flag("allowsCellular", allowsCellular);
    flag("forceNondiscretionary", forceNondiscretionary);
    flag("fastFail", fastFail);
    integer("qualityOfService", qualityOfService);
    flag("proxyUsed", proxyUsed);
    integer("adaptiveTcpWriteTimeout", adaptiveTcpWriteTimeout);
    integer("adaptiveTcpReadTimeout", adaptiveTcpReadTimeout);
    setOptionalBool(record, "finalTryInRequest", finalTryInRequest);
    setOptionalBool(record, "inlineEdgeComplete", inlineEdgeComplete);
    // A number such as 2.5 is left out of the fields, yet the text below still prints it.
    if (std::optional<int64_t> type = readInt64(networkServiceType)) integer("networkServiceType", *type);

    // append would ignore a null description anyway; returning here also avoids building strings
    // for the number objects.
    if (!description) return true;
    // Keeps the low byte that %hhu prints, so 256 shows as 0. The flags printed with %d show their
    // full value.
    auto raw = [](int value) { return static_cast<unsigned char>(value); };
    // The text carries the URL as passed, while the fields hold only its scheme, host and port.
    append(description, " locator:%s", objectText(url));
    append(description, " connectionReused:%d", connectionReused);
    append(description, " startTime:%lld", static_cast<long long>(start));
    append(description, " responseReceivedDuration:%lld", static_cast<long long>(responseMs));
    append(description, " duration:%lld", static_cast<long long>(ms));
    append(description, " httpStatus:%d", httpStatus);
    append(description, " requestSize:%d", requestSize);
    append(description, " responseSize:%d", responseSize);
    append(description, " transactionComplete:%d", transactionComplete);
    append(description, " timedOut:%d", timedOut);
    append(description, " cancelled:%d", cancelled);
    append(description, " interfaceIdentifier:%s", objectText(interfaceIdentifier));
    append(description, " requiresPowerPluggedIn:%hhu", raw(requiresPowerPluggedIn));
    append(description, " allowsDozeSyncScheduling:%hhu", raw(allowsDozeSyncScheduling));
    append(description, " allowsCellular:%hhu", raw(allowsCellular));
    append(description, " forceNondiscretionary:%hhu", raw(forceNondiscretionary));
    append(description, " fastFail:%hhu", raw(fastFail));
    append(description, " qualityOfService:%d", qualityOfService);
    append(description, " proxyUsed:%hhu", raw(proxyUsed));
    append(description, " adaptiveTcpWriteTimeout:%d", adaptiveTcpWriteTimeout);
    append(description, " adaptiveTcpReadTimeout:%d", adaptiveTcpReadTimeout);
    // The temporary string lives until append returns, which is long enough for the pointer taken
    // from it.
    append(description, " finalTryInRequest:%s", objectText(finalTryInRequest).c_str());
    append(description, " inlineEdgeComplete:%s", objectText(inlineEdgeComplete).c_str());
    append(description, " networkServiceType:%s", objectText(networkServiceType).c_str());
    return true;
}

void CHKSOWDLogHttpInfoAddTcpInfo(OWDCHKSHttpInfo *record, const std::shared_ptr<OWDCHKSTcpInfo> &info) {
    record->addMember("tcpInfo", info);
}
void CHKSOWDLogHttpInfoAddHttpError(OWDCHKSHttpInfo *record, const std::shared_ptr<OWDCHKSError> &error) {
    record->addMember("httpError", error);
}
bool CHKSOWDLogHttpInfoFree(std::shared_ptr<OWDCHKSHttpInfo> *record, std::string *description) {
    return release(record, description);
}

bool CHKSOWDLogTcpInfoCreate(std::shared_ptr<OWDCHKSTcpInfo> *record, std::string *description) {
    return create(record, description, "TcpInfo");
}


// Each macro handles one row of the TCP field table. This one starts with a comma because the rows
// follow the description parameter directly.
#define UPLOADSTATS_TCP_PARAMETER(snake, camel, type, format) , type snake
// The camel-case name is turned into a string and becomes the record's key.
#define UPLOADSTATS_TCP_SET(snake, camel, type, format) record->setValueForKey(#camel, platform::Value(snake));
// Neighbouring literals join at compile time, so the format stays a literal that the compiler can
// check against the widened argument.
#define UPLOADSTATS_TCP_DESCRIBE(snake, camel, type, format) append(description, " " #snake ":" format, widen(snake));
// Expands the table three times, for the parameters, the fields and the text, so all three keep
// the same order. The row for tcpi_snd_wscale gives a parameter of that name, the key
// tcpiSndWscale and, for the value 3, the part " tcpi_snd_wscale:3". Changing a row's position
// also changes the order in which callers must pass their arguments.
bool CHKSOWDLogTcpInfoSetup(OWDCHKSTcpInfo *record,
                            std::string *description PLATFORM_TCP_INFO_FIELDS(UPLOADSTATS_TCP_PARAMETER)) {
    PLATFORM_TCP_INFO_FIELDS(UPLOADSTATS_TCP_SET)
    PLATFORM_TCP_INFO_FIELDS(UPLOADSTATS_TCP_DESCRIBE)
    return true;
}
#undef UPLOADSTATS_TCP_PARAMETER
#undef UPLOADSTATS_TCP_SET
#undef UPLOADSTATS_TCP_DESCRIBE

// May be called once the record has been added to an HTTP record, whose list keeps it alive.
bool CHKSOWDLogTcpInfoFree(std::shared_ptr<OWDCHKSTcpInfo> *record, std::string *description) {
    return release(record, description);
}

}  // extern "C"
}  // namespace diagnostics::uploadstats
