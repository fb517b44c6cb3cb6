#include "platform/analytics/transfer_metrics.h"

#include <algorithm>

namespace platform::analytics {

namespace {
using Names = std::vector<std::string_view>;
using Lists = std::vector<TransferMetricsRecord::ListKind>;

const Names kRequestFields = {"clientId", "startTime", "duration", "itemCount", "allItemsSuccessful",
                              "itemCountSuccessful", "allItemsFailed", "itemCountFailed", "skContainerId"};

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
        if (member->objectClass() != kind.memberClass()) return false;
        lists_[std::string(list)].push_back(std::move(member));
        return true;
    }
    return false;
}

const std::vector<runtime::Id> &TransferMetricsRecord::members(std::string_view list) const {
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
#define PLATFORM_TCP_FIELD_NAME(snake, camel, type, format) #camel,
    static const Names names = {PLATFORM_TCP_INFO_FIELDS(PLATFORM_TCP_FIELD_NAME)};
#undef PLATFORM_TCP_FIELD_NAME
    return names;
}
const Lists &OWDCHKSTcpInfo::listKinds() const { return TransferMetricsRecord::listKinds(); }

}  // namespace platform::analytics
