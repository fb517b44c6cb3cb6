/*
 * Drives the create, setup, add and free calls and compares two results of each setup: the typed
 * fields on the record and the text grown in the description. Many cases pin down where the two
 * differ, such as a boolean stored as true but printed as its raw number, or an unset object
 * printed as (null). Helpers read one field back or build an HTTP record from its few varying
 * arguments. Later tests hang children on records, encode a tree and decode it again, and pass
 * names and keys that a record does not own.
 */
#include "diagnostics/uploadstats/upload_stats.h"

#include <gtest/gtest.h>

#include <limits>

namespace diagnostics::uploadstats {
namespace {

using platform::Value;

// An unset field and a field that is not a string both give nullopt, so a test that expects
// nullopt accepts either.
std::optional<std::string> stringField(const TransferMetricsRecord &record, const char *key) {
    std::optional<Value> v = record.field(key);
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

// An unset field fails the test under its key and returns -999, a number no caller expects, so
// nothing reads an empty optional.
int64_t intField(const TransferMetricsRecord &record, const char *key) {
    std::optional<Value> v = record.field(key);
    EXPECT_TRUE(v) << key;
    return v ? v->intValue(-999) : -999;
}

// Gives the same seconds to both conversions: one adds the offset from 1970 to 2001, the other
// does not.
TEST(UploadStatsTime, ConvertsAbsoluteTimesAndIntervalsToRoundedMilliseconds) {
    struct Case {
        double seconds;
        int64_t timestamp;
        int64_t duration;
    };
    // The two columns can round differently for one input. With -0.0015 the duration is -1.5 ms
    // and goes to -2, while the timestamp is 978307199998.5 ms, a positive number, and goes up to
    // 978307199999. The last three rows are NaN, which gives 0, and values past the 64-bit range,
    // which clamp to its ends.
    const Case cases[] = {
        {0.0, 978307200000, 0},
        {0.0015, 978307200002, 2},
        {0.0004, 978307200000, 0},
        {-0.0015, 978307199999, -2},  // halves go away from zero
        {-978307200.0, 0, -978307200000},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {1e300, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CHKSOWDTimestampForAbsoluteTime(c.seconds), c.timestamp) << c.seconds;
        EXPECT_EQ(CHKSOWDDurationMillisecondsForTimeInterval(c.seconds), c.duration) << c.seconds;
    }
}

TEST(UploadStatsChunking, SetsFieldsAndDescribesRawBooleans) {
    std::shared_ptr<OWDCHKSChunkingInfo> record;
    std::string description;
    ASSERT_TRUE(CHKSOWDLogChunkingInfoCreate(&record, &description));
    ASSERT_TRUE(record);
    EXPECT_EQ(description, "ChunkingInfo");
    // The last argument is 2 on purpose: any non-zero value is stored as true, but the text keeps
    // the 2.
    ASSERT_TRUE(CHKSOWDLogChunkingInfoSetup(record.get(), &description, 3, 4096, 0.0, 0.0015, 2));
    EXPECT_EQ(description, "ChunkingInfo chunkCount:3 byteCount:4096 startTime:978307200000 duration:2 cancelled:2");
    EXPECT_EQ(intField(*record, "chunkCount"), 3);
    EXPECT_EQ(intField(*record, "startTime"), 978307200000);
    EXPECT_EQ(record->field("cancelled")->asBool(), std::optional<bool>(true));

    // Without a description the record is filled all the same.
    std::shared_ptr<OWDCHKSChunkingInfo> plain;
    ASSERT_TRUE(CHKSOWDLogChunkingInfoCreate(&plain, nullptr));
    ASSERT_TRUE(CHKSOWDLogChunkingInfoSetup(plain.get(), nullptr, 1, 2, 0.0, 0.0, 0));
    EXPECT_EQ(plain->field("cancelled")->asBool(), std::optional<bool>(false));

    ASSERT_TRUE(CHKSOWDLogChunkingInfoFree(&record, &description));
    // The caller's pointer is emptied along with the text.
    EXPECT_FALSE(record);
    EXPECT_TRUE(description.empty());
    // Both pointers may be null, and the call still reports success.
    EXPECT_TRUE(CHKSOWDLogChunkingInfoFree(nullptr, nullptr));
    EXPECT_TRUE(CHKSOWDLogChunkingInfoFree(&plain, nullptr));
}

// A count is kept only when the flag before it is non-zero; otherwise it is missing from the
// fields and from the text alike.
TEST(UploadStatsPutRequest, PresentCountsFollowTheirFlags) {
    std::shared_ptr<OWDCHKSPutRequestInfo> record;
    std::string description;
    ASSERT_TRUE(CHKSOWDLogPutRequestInfoCreate(&record, &description));
    ASSERT_TRUE(CHKSOWDLogRequestInfoSetup(record.get(), &description, "com.ovrin.photos", 1.0, 0.25, 7));
    // The flag and count pairs are 0 and 99, 1 and 2, 5 and 3. The 99 must vanish, and the flag 5
    // counts as set just as 1 does.
    ASSERT_TRUE(CHKSOWDLogPutRequestInfoSetup(record.get(), &description, 0, 99, 1, 2, 5, 3, 4, 2, 5, 256, 0,
                                              nullptr));
    // allItemsFailed was passed as 256, whose low byte is 0, so the text shows 0 while the field
    // checked below is true.
    EXPECT_EQ(description,
              "PutRequestInfo clientId:com.ovrin.photos startTime:978307201000 duration:250 itemCount:7"
              " itemsPartiallyPresentCount:2 itemsNotPresentCount:3 chunksUploaded:4 allItemsSuccessful:2"
              " itemCountSuccessful:5 allItemsFailed:0 itemCountFailed:0 skContainerId:(null)");
    EXPECT_FALSE(record->field("itemsAlreadyPresentCount"));
    EXPECT_EQ(intField(*record, "itemsPartiallyPresentCount"), 2);
    EXPECT_EQ(intField(*record, "itemsNotPresentCount"), 3);
    EXPECT_EQ(record->field("allItemsFailed")->asBool(), std::optional<bool>(true));  // 256 is non-zero
    // A null string leaves the field unset, though the text prints (null).
    EXPECT_FALSE(record->field("skContainerId"));
    EXPECT_EQ(stringField(*record, "clientId"), std::optional<std::string>("com.ovrin.photos"));
    EXPECT_TRUE(CHKSOWDLogPutRequestInfoFree(&record, &description));
}

// The shared request setup is not called here, so the text goes straight from the kind name to the
// download's own fields.
TEST(UploadStatsGetRequest, DescribesInTableOrder) {
    std::shared_ptr<OWDCHKSGetRequestInfo> record;
    std::string description;
    ASSERT_TRUE(CHKSOWDLogGetRequestInfoCreate(&record, &description));
    // 1 shifted left by 40 does not fit in 32 bits, so a narrowed byte count would show up in the
    // field or the text.
    ASSERT_TRUE(CHKSOWDLogGetRequestInfoSetup(record.get(), &description, 2, 1LL << 40, 10, 1, 2, 0, 0, "c1"));
    EXPECT_EQ(description,
              "GetRequestInfo itemsNeedingChunks:2 localBytes:1099511627776 resumedBytes:10 allItemsSuccessful:1"
              " itemCountSuccessful:2 allItemsFailed:0 itemCountFailed:0 skContainerId:c1");
    EXPECT_EQ(intField(*record, "localBytes"), 1LL << 40);
    EXPECT_TRUE(CHKSOWDLogGetRequestInfoFree(&record, &description));
}

// The HTTP record's locator and optional objects; the other fields in bulk.
struct HttpCall {
    // May be null, which leaves the locator fields unset.
    const char *url;
    // An empty pointer means the object was not given, which is different from a false or zero
    // number.
    std::shared_ptr<QFNumber> finalTry, inlineEdge, serviceType;
};

// The values not in the call are fixed, and the long description expected below depends on them:
// 0.0015 s becomes 2 ms and 0.5 s becomes 500 ms. The numbers are passed as raw pointers, and an
// empty shared_ptr passes null.
std::shared_ptr<OWDCHKSHttpInfo> setUpHttp(const HttpCall &call, std::string *description) {
    std::shared_ptr<OWDCHKSHttpInfo> record;
    CHKSOWDLogHttpInfoCreate(&record, description);
    CHKSOWDLogHttpInfoSetup(record.get(), description, call.url, 1, 0.0, 0.0015, 0.5, 200, 10, 20, 1, 0, 0, "en0",
                            1, 0, 1, 0, 0, 25, 0, 30, 40, call.finalTry.get(), call.inlineEdge.get(),
                            call.serviceType.get());
    return record;
}

// Separates a URL that parses without a port, which stores -1, from one that is null or does not
// parse, which stores no port at all.
TEST(UploadStatsHttp, LocatorFromTheUrl) {
    struct Case {
        const char *url;
        std::optional<std::string> scheme, host;
        std::optional<int64_t> port;
    };
    // The file URL has a scheme but no host, so only the hostname stays unset and the port is
    // still -1.
    const Case cases[] = {
        {"https://up.example.com/put", "https", "up.example.com", -1},
        {"https://up.example.com:8443/put", "https", "up.example.com", 8443},
        {"file:///var/mobile/x", "file", std::nullopt, -1},
        {nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        std::shared_ptr<OWDCHKSHttpInfo> record = setUpHttp({c.url, nullptr, nullptr, nullptr}, nullptr);
        SCOPED_TRACE(c.url ? c.url : "(null)");
        std::optional<Value> port = record->field("locatorPort");
        EXPECT_EQ(stringField(*record, "locatorScheme"), c.scheme);
        EXPECT_EQ(stringField(*record, "locatorHostname"), c.host);
        // An unset port is kept as nullopt so that it cannot be mistaken for the stored -1.
        EXPECT_EQ(port ? port->asInt() : std::nullopt, c.port);
    }
}

// Covers the three arguments passed as number objects: not given, given, and given with a value
// that is no signed 64-bit integer.
TEST(UploadStatsHttp, OptionalObjectsStayUnsetWhenMissingOrUnreadable) {
    std::string description;
    std::shared_ptr<OWDCHKSHttpInfo> absent = setUpHttp({"https://h/", nullptr, nullptr, nullptr}, &description);
    EXPECT_FALSE(absent->field("finalTryInRequest"));
    EXPECT_FALSE(absent->field("inlineEdgeComplete"));
    EXPECT_FALSE(absent->field("networkServiceType"));
    // The locator part shows the URL as it was passed, not the scheme, host and port taken from
    // it.
    EXPECT_EQ(description,
              "HttpInfo locator:https://h/ connectionReused:1 startTime:978307200000 responseReceivedDuration:2"
              " duration:500 httpStatus:200 requestSize:10 responseSize:20 transactionComplete:1 timedOut:0"
              " cancelled:0 interfaceIdentifier:en0 requiresPowerPluggedIn:1 allowsDozeSyncScheduling:0"
              " allowsCellular:1 forceNondiscretionary:0 fastFail:0 qualityOfService:25 proxyUsed:0"
              " adaptiveTcpWriteTimeout:30 adaptiveTcpReadTimeout:40 finalTryInRequest:(null)"
              " inlineEdgeComplete:(null) networkServiceType:(null)");

    std::shared_ptr<OWDCHKSHttpInfo> given =
        setUpHttp({"https://h/", std::make_shared<QFNumber>(true), std::make_shared<QFNumber>(false),
                   std::make_shared<QFNumber>(int64_t{3})},
                  nullptr);
    EXPECT_EQ(given->field("finalTryInRequest")->asBool(), std::optional<bool>(true));
    // A given false is stored as false, whereas a missing object leaves the field unset.
    EXPECT_EQ(given->field("inlineEdgeComplete")->asBool(), std::optional<bool>(false));
    EXPECT_EQ(intField(*given, "networkServiceType"), 3);

    // The first has a fraction, the second is one more than the largest signed 64-bit integer, and
    // the third is a real far outside the range.
    const std::shared_ptr<QFNumber> unreadable[] = {std::make_shared<QFNumber>(2.5),
                                                    std::make_shared<QFNumber>(uint64_t{1} << 63),
                                                    std::make_shared<QFNumber>(1e30)};
    for (const auto &number : unreadable) {
        std::shared_ptr<OWDCHKSHttpInfo> r = setUpHttp({"https://h/", nullptr, nullptr, number}, nullptr);
        EXPECT_FALSE(r->field("networkServiceType")) << number->description();
    }
}

// Nearly every argument is its own position in the list, so two swapped fields would show up as
// wrong numbers. The exceptions are two negative values for signed fields and the largest unsigned
// 64-bit value.
TEST(UploadStatsTcp, SetsAllFortyFieldsInCamelCase) {
    std::shared_ptr<OWDCHKSTcpInfo> record;
    std::string description;
    ASSERT_TRUE(CHKSOWDLogTcpInfoCreate(&record, &description));
    ASSERT_TRUE(CHKSOWDLogTcpInfoSetup(record.get(), &description, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                       15, 16, 17, 18, -19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                       std::numeric_limits<uint64_t>::max(), -30, 31, 32, 33, 34, 35, 36, 37, 38,
                                       39, 40));
    EXPECT_EQ(record->fieldNames().size(), 40u);
    for (std::string_view name : record->fieldNames()) EXPECT_TRUE(record->field(name)) << name;
    // The record's key is in camel case, while the text below uses the underscore form of the same
    // name.
    EXPECT_EQ(intField(*record, "tcpiSndWscale"), 3);
    EXPECT_EQ(intField(*record, "tcpiLastOutif"), -19);
    // Read as unsigned, because this value has no signed 64-bit form.
    EXPECT_EQ(record->field("tcpiSndBw")->asUInt(), std::optional<uint64_t>(std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(description.rfind("TcpInfo tcpi_state:1 tcpi_options:2 tcpi_snd_wscale:3 ", 0), 0u);
    EXPECT_NE(description.find(" tcpi_last_outif:-19 "), std::string::npos);
    EXPECT_NE(description.find(" tcpi_snd_bw:18446744073709551615 tcpi_synrexmits:-30 tcpi_unused1:31 "),
              std::string::npos);
    // The expected ending is 21 characters long with its leading space, so this also shows that
    // nothing follows the last field.
    EXPECT_EQ(description.substr(description.size() - 21), " tcpi_wifi_txbytes:40");
    EXPECT_TRUE(CHKSOWDLogTcpInfoFree(&record, &description));
}

// Builds a tree in which one HTTP record sits in two lists of the upload and one error belongs to
// two parents.
TEST(UploadStatsTree, ChildrenGoOnlyToTheirOwnLists) {
    std::shared_ptr<OWDCHKSPutRequestInfo> put;
    std::shared_ptr<OWDCHKSChunkingInfo> chunking;
    std::shared_ptr<OWDCHKSHttpInfo> http;
    std::shared_ptr<OWDCHKSTcpInfo> tcp;
    std::shared_ptr<OWDCHKSError> error, underlying;
    CHKSOWDLogPutRequestInfoCreate(&put, nullptr);
    CHKSOWDLogChunkingInfoCreate(&chunking, nullptr);
    CHKSOWDLogHttpInfoCreate(&http, nullptr);
    CHKSOWDLogTcpInfoCreate(&tcp, nullptr);
    CHKSOWDLogErrorCreate(&error, nullptr);
    CHKSOWDLogErrorCreate(&underlying, nullptr);
    std::string description;
    CHKSOWDLogErrorSetup(error.get(), &description, "QFURLErrorDomain", -1001);
    // Create was given no description, so the text starts empty and the setup call only appends to
    // it. That is why there is a leading space and no kind name.
    EXPECT_EQ(description, " domain:QFURLErrorDomain code:-1001");

    CHKSOWDLogErrorAddUnderlyingErrors(error.get(), underlying);
    CHKSOWDLogHttpInfoAddTcpInfo(http.get(), tcp);
    CHKSOWDLogHttpInfoAddHttpError(http.get(), error);
    CHKSOWDLogPutRequestInfoAddChunkingInfos(put.get(), chunking);
    CHKSOWDLogPutRequestInfoAddAuthHttpInfos(put.get(), http);
    CHKSOWDLogPutRequestInfoAddCompleteHttpInfos(put.get(), http);
    CHKSOWDLogPutRequestInfoAddError(put.get(), error);
    CHKSOWDLogPutRequestInfoAddAuthHttpInfos(put.get(), nullptr);

    EXPECT_EQ(error->members("underlyingErrors").size(), 1u);
    EXPECT_EQ(http->members("tcpInfo").front(), tcp);
    // Still 1 after the second call, which passed null: a null child adds no entry.
    EXPECT_EQ(put->members("authHttpInfos").size(), 1u);
    EXPECT_EQ(put->members("completeHttpInfos").size(), 1u);
    // A list that was never added to can be read and is empty.
    EXPECT_TRUE(put->members("containerHttpInfos").empty());
    EXPECT_EQ(put->members("error").front(), error);
}

// Encodes an HTTP record with two children, then decodes the bytes as the right class, after a
// cut, and as classes that do not match.
TEST(UploadStatsWire, ATreeReadsBackAndDamagedBytesDoNot) {
    std::shared_ptr<OWDCHKSHttpInfo> http;
    std::shared_ptr<OWDCHKSTcpInfo> tcp;
    std::shared_ptr<OWDCHKSError> error;
    CHKSOWDLogHttpInfoCreate(&http, nullptr);
    CHKSOWDLogTcpInfoCreate(&tcp, nullptr);
    CHKSOWDLogErrorCreate(&error, nullptr);
    CHKSOWDLogErrorSetup(error.get(), nullptr, "QFURLErrorDomain", -1001);
    http->setValueForKey("timedOut", Value(true));
    // The largest unsigned value would come back changed if the encoding went through a signed or
    // floating number.
    tcp->setValueForKey("tcpiTxbytes", Value(std::numeric_limits<uint64_t>::max()));
    CHKSOWDLogHttpInfoAddTcpInfo(http.get(), tcp);
    CHKSOWDLogHttpInfoAddHttpError(http.get(), error);

    const platform::Bytes bytes = platform::analytics::encodedTransferRecord(*http);
    auto back = platform::analytics::decodedTransferRecord(OWDCHKSHttpInfo::runtimeClass(), bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->field("timedOut"), Value(true));
    // Never set, so it must come back unset and not as false.
    EXPECT_FALSE(back->field("cancelled"));
    ASSERT_EQ(back->members("tcpInfo").size(), 1u);
    // Lists hold members by a general object type, so the cast is needed before fields can be
    // read.
    auto *tcpBack = static_cast<TransferMetricsRecord *>(back->members("tcpInfo")[0].get());
    EXPECT_EQ(tcpBack->field("tcpiTxbytes"), Value(std::numeric_limits<uint64_t>::max()));
    ASSERT_EQ(back->members("httpError").size(), 1u);
    EXPECT_EQ(stringField(static_cast<TransferMetricsRecord &>(*back->members("httpError")[0]), "domain"),
              "QFURLErrorDomain");

    // Losing a single byte at the end is enough for the whole decode to be refused; no partial
    // record comes back.
    platform::Bytes cut(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(platform::analytics::decodedTransferRecord(OWDCHKSHttpInfo::runtimeClass(), cut));
    // The common base class and a null class are both refused, even with intact bytes.
    EXPECT_FALSE(platform::analytics::decodedTransferRecord(TransferMetricsRecord::runtimeClass(), bytes));
    EXPECT_FALSE(platform::analytics::decodedTransferRecord(nullptr, bytes));
    // Read as another kind, fields past its own are passed over.
    auto asError = platform::analytics::decodedTransferRecord(OWDCHKSError::runtimeClass(), bytes);
    ASSERT_TRUE(asError);
    EXPECT_FALSE(asError->field("domain"));
    EXPECT_FALSE(asError->field("code"));
}

// Tries names and members together, since both have to suit the record before anything is added.
TEST(UploadStatsRelationship, AcceptsOnlyTheRecordsOwnRelationships) {
    std::shared_ptr<OWDCHKSHttpInfo> http;
    std::shared_ptr<OWDCHKSTcpInfo> tcp;
    std::shared_ptr<OWDCHKSError> error;
    CHKSOWDLogHttpInfoCreate(&http, nullptr);
    CHKSOWDLogTcpInfoCreate(&tcp, nullptr);
    CHKSOWDLogErrorCreate(&error, nullptr);
    struct Case {
        const char *name;
        platform::runtime::Id member;
        bool added;
    };
    // "tcpInfo" and "TcpInfo" form the same operation, so both rows add to one list.
    // "chunkingInfos" is a known relationship, but not one of the HTTP record's.
    const Case cases[] = {
        {"tcpInfo", tcp, true},
        {"TcpInfo", tcp, true},
        {"httpError", error, true},
        {"httpError", tcp, false},            // a member of the wrong kind
        {"chunkingInfos", tcp, false},        // a relationship of another record
        {"", tcp, false},                     // no first character to raise
        {nullptr, tcp, false},
        {"tcpInfo:withObject", tcp, false},   // not a relationship name
        {"description", tcp, false},
        {"tcpInfo", nullptr, false},
    };
    // The expected sizes are counted from the table, so new rows need no change below.
    size_t tcpCount = 0, errorCount = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(PM_AddMemberToRelationship(http.get(), c.name, c.member), c.added);
        if (c.added) ++(c.member == tcp ? tcpCount : errorCount);
    }
    // Two rows add the same TCP record, so the list holds it twice. Any refused row that had still
    // added something would make the sizes differ.
    EXPECT_EQ(http->members("tcpInfo").size(), tcpCount);
    EXPECT_EQ(http->members("httpError").size(), errorCount);
}

TEST(UploadStatsProperties, ErrorAndUrlSetOnlyTheRecordsFields) {
    std::shared_ptr<OWDCHKSError> record;
    CHKSOWDLogErrorCreate(&record, nullptr);
    platform::Error error("QFPOSIXErrorDomain", 2);
    PM_CFErrorSetFromCompoundPropertyName(record.get(), "domain", "code", &error);
    EXPECT_EQ(stringField(*record, "domain"), std::optional<std::string>("QFPOSIXErrorDomain"));
    EXPECT_EQ(intField(*record, "code"), 2);
    PM_CFErrorSetFromCompoundPropertyName(record.get(), "domain", "code", nullptr);
    // A null error changes nothing, so the code from the earlier call is still there.
    EXPECT_EQ(intField(*record, "code"), 2);

    // Keys that name no field of the record are ignored.
    PM_CFURLSetFromCompoundPropertyName(record.get(), "scheme", "domain", "port", "https://h:1/");
    // The host was directed to the "domain" key, so it replaces the error domain stored above.
    EXPECT_EQ(stringField(*record, "domain"), std::optional<std::string>("h"));
    EXPECT_FALSE(record->field("scheme"));
    EXPECT_FALSE(record->field("port"));
}

}  // namespace
}  // namespace diagnostics::uploadstats
