#pragma once
// The daily aggregation store of the telemetry service, as the heart-rate
// algorithms use it: scalar counters and value distributions under fixed
// keys. Distributions keep a running summary, not every value, so that a long
// session does not grow memory. The store is process-wide and may be used
// from any thread. Whoever hosts the algorithms may have every addition and
// push go on to the platform's analytics as well (setForwarder).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace heartrate {

class AggregationStore {
  public:
    struct Distribution {
        uint64_t count = 0;
        double sum = 0;
        double min = 0;
        double max = 0;
        double last = 0;
    };

    static AggregationStore &shared();

    // Plain functions that also receive every addition and push; installed
    // once by the host, null parts ignored.
    struct Forwarder {
        void (*addToScalar)(const std::string &key, int64_t amount) = nullptr;
        void (*pushToDistribution)(const std::string &key, double value) = nullptr;
    };
    static void setForwarder(Forwarder forwarder);

    void addToScalar(const std::string &key, int64_t amount);
    void pushToDistribution(const std::string &key, double value);

    int64_t scalar(const std::string &key) const;
    Distribution distribution(const std::string &key) const;
    // Forgets everything (a new day; tests).
    void clear();

  private:
    mutable std::mutex m_Mutex;
    std::map<std::string, int64_t, std::less<>> m_Scalars;
    std::map<std::string, Distribution, std::less<>> m_Distributions;
};

}  // namespace heartrate
