/*
 * Keeps the field and list tables of the transfer records and turns record trees into
 * protocol-buffer bytes and back. Values come in through setValueForKey and addMember, which check
 * names against the tables; encodedTransferRecord numbers its output from the same tables, and
 * readRecord turns the numbers back into names. submitTransferRecord stores an encoded tree with
 * its class name, which submittedTransferRecords uses to choose the class to rebuild. A position
 * in a table is a wire number, so reordering a table changes the meaning of bytes already stored.
 */
#include "platform/analytics/transfer_metrics.h"

#include <algorithm>

#include "platform/analytics/telemetry.h"
#include "platform/protobuf/reader.h"
#include "platform/protobuf/writer.h"
#include "platform/runtime/class.h"

namespace platform::analytics {

namespace {
using Names = std::vector<std::string_view>;
using Lists = std::vector<TransferMetricsRecord::ListKind>;

const Names kRequestFields = {"clientId", "startTime", "duration", "itemCount", "allItemsSuccessful",
                              "itemCountSuccessful", "allItemsFailed", "itemCountFailed", "skContainerId"};

// The kind's own fields come first and the shared ones follow, so clientId is field 5 in a put
// request, after four own fields, but 4 in a get request, after three. Adding an own field shifts
// all the shared numbers by one.
Names withRequestFields(Names own) {
    own.insert(own.end(), kRequestFields.begin(), kRequestFields.end());
    return own;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(TransferMetricsRecord) {}
PLATFORM_RUNTIME_REGISTER(OWDCHKSChunkingInfo) {}
PLATFORM_RUNTIME_REGISTER(OWDCHKSPutRequestInfo) {}
PLATFORM_RUNTIME_REGISTER(OWDCHKSGetRequestInfo) {}
PLATFORM_RUNTIME_REGISTER(OWDCHKSError) {}
PLATFORM_RUNTIME_REGISTER(OWDCHKSHttpInfo) {}
PLATFORM_RUNTIME_REGISTER(OWDCHKSTcpInfo) {}

const Names &TransferMetricsRecord::fieldNames() const {
    static const Names none;
    return none;
}

const Lists &TransferMetricsRecord::listKinds() const {
    static const Lists none;
    return none;
}

bool TransferMetricsRecord::setValueForKey(std::string_view key, Value value) {
    const Names &names = fieldNames();
    if (std::find(names.begin(), names.end(), key) == names.end()) return false;
    // Setting a name again replaces its value. The kind of value is not checked here; it decides
    // the wire type when the record is encoded.
    fields_.insert_or_assign(std::string(key), std::move(value));
    return true;
}

std::optional<Value> TransferMetricsRecord::field(std::string_view key) const {
    auto it = fields_.find(key);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

bool TransferMetricsRecord::addMember(std::string_view list, runtime::Id member) {
    if (!member) return false;
    for (const ListKind &kind : listKinds()) {
        if (list != kind.name) continue;
        // The class must match exactly, so a subclass of the list's class is refused too. The
        // encoder's static_cast relies on this check.
        if (member->objectClass() != kind.memberClass()) return false;
        lists_[std::string(list)].push_back(std::move(member));
        return true;
    }
    return false;
}

const std::vector<runtime::Id> &TransferMetricsRecord::members(std::string_view list) const {
    // A list with no members yet and an unknown name both give this shared empty vector, so
    // callers can loop without a test.
    static const std::vector<runtime::Id> none;
    auto it = lists_.find(list);
    return it == lists_.end() ? none : it->second;
}

const Names &OWDCHKSChunkingInfo::fieldNames() const {
    static const Names names = {"chunkCount", "byteCount", "startTime", "duration", "cancelled"};
    return names;
}
const Lists &OWDCHKSChunkingInfo::listKinds() const {
    static const Lists lists = {{"chunkingError", &OWDCHKSError::runtimeClass}};
    return lists;
}

const Names &OWDCHKSPutRequestInfo::fieldNames() const {
    static const Names names = withRequestFields(
        {"itemsAlreadyPresentCount", "itemsPartiallyPresentCount", "itemsNotPresentCount", "chunksUploaded"});
    return names;
}
const Lists &OWDCHKSPutRequestInfo::listKinds() const {
    static const Lists lists = {{"chunkingInfos", &OWDCHKSChunkingInfo::runtimeClass},
                                {"authHttpInfos", &OWDCHKSHttpInfo::runtimeClass},
                                {"containerHttpInfos", &OWDCHKSHttpInfo::runtimeClass},
                                {"completeHttpInfos", &OWDCHKSHttpInfo::runtimeClass},
                                {"cancelError", &OWDCHKSError::runtimeClass},
                                {"error", &OWDCHKSError::runtimeClass}};
    return lists;
}

const Names &OWDCHKSGetRequestInfo::fieldNames() const {
    static const Names names = withRequestFields({"itemsNeedingChunks", "localBytes", "resumedBytes"});
    return names;
}
const Lists &OWDCHKSGetRequestInfo::listKinds() const {
    // List numbers depend on the kind as well: with no chunkingInfos ahead of it, authHttpInfos is
    // field 101 here but 102 in a put request.
    static const Lists lists = {{"authHttpInfos", &OWDCHKSHttpInfo::runtimeClass},
                                {"containerHttpInfos", &OWDCHKSHttpInfo::runtimeClass},
                                {"completeHttpInfos", &OWDCHKSHttpInfo::runtimeClass},
                                {"cancelError", &OWDCHKSError::runtimeClass},
                                {"error", &OWDCHKSError::runtimeClass}};
    return lists;
}

const Names &OWDCHKSError::fieldNames() const {
    static const Names names = {"domain", "code"};
    return names;
}
const Lists &OWDCHKSError::listKinds() const {
    // An error can hold further errors, so a tree has no fixed depth, and both encoding and
    // reading recurse.
    static const Lists lists = {{"underlyingErrors", &OWDCHKSError::runtimeClass}};
    return lists;
}

const Names &OWDCHKSHttpInfo::fieldNames() const {
    static const Names names = {"locatorScheme", "locatorHostname", "locatorPort", "connectionReused",
                                "startTime", "responseReceivedDuration", "duration", "httpStatus",
                                "requestSize", "responseSize", "transactionComplete", "timedOut",
                                "cancelled", "interfaceIdentifier", "requiresPowerPluggedIn",
                                "allowsDozeSyncScheduling", "allowsCellular", "forceNondiscretionary",
                                "fastFail", "qualityOfService", "proxyUsed", "adaptiveTcpWriteTimeout",
                                "adaptiveTcpReadTimeout", "finalTryInRequest", "inlineEdgeComplete",
                                "networkServiceType"};
    return names;
}
const Lists &OWDCHKSHttpInfo::listKinds() const {
    static const Lists lists = {{"tcpInfo", &OWDCHKSTcpInfo::runtimeClass},
                                {"httpError", &OWDCHKSError::runtimeClass}};
    return lists;
}

const Names &OWDCHKSTcpInfo::fieldNames() const {
// Uses the camel-case name and drops the other three arguments. The # makes it a string literal,
// so the table opens with "tcpiState", "tcpiOptions"; the trailing comma is legal in a braced
// list.
#define PLATFORM_TCP_FIELD_NAME(snake, camel, type, format) #camel,
    static const Names names = {PLATFORM_TCP_INFO_FIELDS(PLATFORM_TCP_FIELD_NAME)};
#undef PLATFORM_TCP_FIELD_NAME
    return names;
}
const Lists &OWDCHKSTcpInfo::listKinds() const { return TransferMetricsRecord::listKinds(); }

namespace {

using protobuf::WireType;

bool isTransferClass(const runtime::Class *c) {
    return c && c != TransferMetricsRecord::runtimeClass() &&
           c->isSubclassOfClass(TransferMetricsRecord::runtimeClass());
}

bool readRecord(protobuf::Reader &reader, TransferMetricsRecord &record) {
    const Names &names = record.fieldNames();
    const Lists &lists = record.listKinds();
    return protobuf::readFields(reader, [&](uint32_t field, WireType type) {
        // Numbers start at 1; without that test, field 0 would make the index wrap round. Names
        // are tried before lists, so a kind must stay within 100 names or its fields would hide
        // its lists. The TCP record has 40.
        if (field >= 1 && field <= names.size()) {
            const std::string_view name = names[field - 1];
            switch (type) {
                case WireType::Varint: record.setValueForKey(name, Value(reader.readInt64())); return true;
                case WireType::Fixed64: record.setValueForKey(name, Value(reader.readFixed64())); return true;
                case WireType::Fixed32: record.setValueForKey(name, Value(reader.readFixed32() != 0)); return true;
                case WireType::LengthDelimited: record.setValueForKey(name, Value(reader.readString())); return true;
                default: return false;
            }
        }
        // Field 100 itself belongs to no list, and the first test stops it before the index below
        // would wrap under 0. Field 103 of a put request passes and gives index 103 - 100 - 1 = 2,
        // containerHttpInfos.
        if (field <= kTransferListFieldBase || field - kTransferListFieldBase > lists.size() ||
            type != WireType::LengthDelimited)
            return false;
        const TransferMetricsRecord::ListKind &kind = lists[field - kTransferListFieldBase - 1];
        auto member = std::dynamic_pointer_cast<TransferMetricsRecord>(kind.memberClass()->createInstance());
        if (!member) {
            reader.setError();
            return true;
        }
        if (reader.readEmbedded([&](protobuf::Reader &inner) { return readRecord(inner, *member); }))
            record.addMember(kind.name, member);
        return true;
    });
}

}  // namespace

Bytes encodedTransferRecord(const TransferMetricsRecord &record) {
    protobuf::Writer writer;
    const Names &names = record.fieldNames();
    for (uint32_t n = 0; n < names.size(); ++n) {
        const auto value = record.field(names[n]);
        // This tests whether the field was set, not what it holds: a false or a 0 is still written
        // and comes back.
        if (!value) continue;
        // The first match picks the wire type, which readRecord reverses: cancelled = true in a
        // chunking record is field 5, a fixed 32-bit 1, read back as true. Unsigned is tried
        // before signed, so a value that answers to both goes out as fixed 64 bits.
        if (value->isBool()) writer.writeFixed32(n + 1, value->boolValue() ? 1 : 0);
        else if (value->isUInt()) writer.writeFixed64(n + 1, value->uintValue());
        else if (value->isInt()) writer.writeInt64(n + 1, value->intValue());
        else if (const std::string *text = value->asString()) writer.writeString(n + 1, *text);
    }
    const Lists &lists = record.listKinds();
    for (uint32_t k = 0; k < lists.size(); ++k) {
        for (const runtime::Id &member : record.members(lists[k].name)) {
            // addMember admits only records of the list's class.
            writer.writeData(kTransferListFieldBase + k + 1,
                             encodedTransferRecord(static_cast<const TransferMetricsRecord &>(*member)));
        }
    }
    return writer.takeData();
}

std::shared_ptr<TransferMetricsRecord> decodedTransferRecord(runtime::Class *recordClass,
                                                             std::span<const uint8_t> data) {
    if (!isTransferClass(recordClass)) return nullptr;
    auto record = std::dynamic_pointer_cast<TransferMetricsRecord>(recordClass->createInstance());
    if (!record) return nullptr;
    protobuf::Reader reader(data);
    // Both checks are needed, since readRecord can set the reader's error and still report the
    // field as handled. A partly read record is dropped, not returned.
    if (!readRecord(reader, *record) || reader.hasError()) return nullptr;
    return record;
}

void submitTransferRecord(const TransferMetricsRecord &record) {
    protobuf::Writer writer;
    writer.writeString(1, record.objectClass()->name());
    writer.writeData(2, encodedTransferRecord(record));
    submitMetric(kTransferMetricsMetricId, writer.data());
}

std::vector<std::shared_ptr<TransferMetricsRecord>> submittedTransferRecords(Error *error) {
    std::vector<std::shared_ptr<TransferMetricsRecord>> records;
    // Messages that cannot be read are skipped without touching error, which is handed to
    // metricMessages alone.
    for (const Bytes &message : metricMessages(kTransferMetricsMetricId, error)) {
        std::string className;
        Bytes body;
        protobuf::Reader reader(message);
        const bool read = protobuf::readFields(reader, [&](uint32_t field, WireType type) {
            if (type != WireType::LengthDelimited || (field != 1 && field != 2)) return false;
            if (field == 1) className = reader.readString();
            else body = reader.readData();
            return true;
        });
        if (!read) continue;
        // Decoding waits until the whole message is read because the body needs the class name,
        // and the two fields may come in either order. A null class or one outside the record
        // family gives a null record, and the message is skipped.
        if (auto record = decodedTransferRecord(runtime::classFromString(className), body))
            records.push_back(std::move(record));
    }
    return records;
}

}  // namespace platform::analytics
