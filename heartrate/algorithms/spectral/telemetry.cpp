/*
 * Keeps process-wide counters and value summaries under one mutex and passes each update on to
 * optional host functions. The forwarder pointers are atomics outside the store, so they can be
 * read without its lock.
 */
#include "heartrate/algorithms/spectral/telemetry.h"

#include <algorithm>
#include <atomic>

namespace heartrate {

namespace {
std::atomic<void (*)(const std::string &, int64_t)> gAddForward{nullptr};
std::atomic<void (*)(const std::string &, double)> gPushForward{nullptr};
}  // namespace

void AggregationStore::setForwarder(Forwarder forwarder) {
    gAddForward = forwarder.addToScalar;
    gPushForward = forwarder.pushToDistribution;
}

// A function-local static is built on first use, and the language makes that safe across threads.
AggregationStore &AggregationStore::shared() {
    static AggregationStore store;
    return store;
}

void AggregationStore::addToScalar(const std::string &key, int64_t amount) {
    {
        // The lock ends before forwarding, so a forwarder may call back into the store without
        // deadlocking on the non-recursive mutex.
        std::lock_guard lock(m_Mutex);
        m_Scalars[key] += amount;
    }
    if (auto forward = gAddForward.load()) forward(key, amount);
}

void AggregationStore::pushToDistribution(const std::string &key, double value) {
    std::unique_lock lock(m_Mutex);
    Distribution &d = m_Distributions[key];
    // The first value replaces the initial 0; otherwise a first push of 5 would leave min at 0.
    d.min = d.count == 0 ? value : std::min(d.min, value);
    d.max = d.count == 0 ? value : std::max(d.max, value);
    d.sum += value;
    d.last = value;
    ++d.count;
    lock.unlock();
    if (auto forward = gPushForward.load()) forward(key, value);
}

int64_t AggregationStore::scalar(const std::string &key) const {
    std::lock_guard lock(m_Mutex);
    auto it = m_Scalars.find(key);
    return it == m_Scalars.end() ? 0 : it->second;
}

AggregationStore::Distribution AggregationStore::distribution(const std::string &key) const {
    std::lock_guard lock(m_Mutex);
    auto it = m_Distributions.find(key);
    return it == m_Distributions.end() ? Distribution{} : it->second;
}

void AggregationStore::clear() {
    std::lock_guard lock(m_Mutex);
    m_Scalars.clear();
    m_Distributions.clear();
}

}  // namespace heartrate
