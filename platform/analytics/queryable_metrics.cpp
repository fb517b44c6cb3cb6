/*
 * Carries both sides of a metric query over a distributed notification, with enablement and
 * results kept in the analytics store. A registered observer sees queries for any identifier and
 * filters them itself. Its callback then asks for a container, which depends on the scalar
 * setQueryableMetricEnabled wrote, and submit sends the fields as an event for
 * submittedMetricFields to read back.
 */
#include "platform/analytics/queryable_metrics.h"

#include <cstdio>

#include "platform/analytics/analytics.h"
#include "platform/notify/distributed.h"

namespace platform::analytics {
namespace {

// Kept with the other store entries under names no caller's key can take.
std::string hexOf(uint32_t metricId) {
    // The width is fixed: 0x2A0001 gives "002a0001", eight digits and a terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%08x", metricId);
    return text;
}
std::string enabledKey(uint32_t metricId) { return "\x01queryable-metric.enabled." + hexOf(metricId); }
std::string submissionIdentifier(uint32_t metricId) { return "\x01queryable-metric." + hexOf(metricId); }

std::optional<uint32_t> queriedMetric(const Value &userInfo) {
    const Value *id = userInfo.get(kQueryMetricIdentifierKey);
    // Anything but an integer from 0 to 4294967295 names no metric, and an empty optional equals
    // no metricId, so the callback does not run.
    if (!id || id->isBool() || id->isReal()) return std::nullopt;
    auto n = id->asInt();
    if (!n || *n < 0 || *n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

}  // namespace

void MetricContainer::submit() const { sendEvent(submissionIdentifier(metricId_), Value(fields_)); }

uint64_t registerQueryableMetricCallback(uint32_t metricId, std::function<void(uint32_t metricId)> callback,
                                         Error *error) {
    return notify::DistributedCenter::defaultCenter().addObserver(
        kQueryMetricNotification, nullptr,
        [metricId, callback = std::move(callback)](const notify::Notification &notification) {
            if (queriedMetric(notification.userInfo) == metricId && callback) callback(metricId);
        },
        error);
}

void unregisterQueryableMetricCallback(uint64_t token) {
    if (token) notify::DistributedCenter::defaultCenter().removeObserver(token);
}

bool setQueryableMetricEnabled(uint32_t metricId, bool enabled, Error *error) {
    // A set, not an add: enabling twice leaves 1, where adding would give 2, which
    // metricContainerForIdentifier treats as not enabled.
    setValueForScalarKey(enabledKey(metricId), enabled ? 1 : 0);
    return flush(error);
}

bool queryMetric(uint32_t metricId, Error *error) {
    return notify::DistributedCenter::defaultCenter().post(
        kQueryMetricNotification, Value(Value::Dictionary{{kQueryMetricIdentifierKey, int64_t{metricId}}}), error);
}

std::shared_ptr<MetricContainer> metricContainerForIdentifier(uint32_t metricId) {
    if (scalarValue(enabledKey(metricId)).value_or(0) != 1) return nullptr;
    return std::make_shared<MetricContainer>(metricId);
}

std::optional<Value::Dictionary> submittedMetricFields(uint32_t metricId, Error *error) {
    auto submissions = events(submissionIdentifier(metricId), error);
    if (submissions.empty() || !submissions.back().isDictionary()) return std::nullopt;
    return *submissions.back().asDictionary();
}

}  // namespace platform::analytics
