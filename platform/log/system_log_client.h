#pragma once
// A client of the system log with its own ident and facility, the open
// options and a filter mask of priorities: bit p set lets priority p pass
// (the mask 63 passes emergency to notice). A line that passes is written to
// the system log as "<ident>[<facility>]: <message>".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::log {

class SystemLogClient {
  public:
    static constexpr uint32_t kOptionConnectAtOnce = 2;

    // Null for an empty ident.
    static std::unique_ptr<SystemLogClient> open(std::string ident, std::string facility, uint32_t options);

    const std::string &ident() const { return ident_; }
    const std::string &facility() const { return facility_; }
    uint32_t options() const { return options_; }

    // Returns the previous mask. A new client passes every priority.
    uint32_t setFilterMask(uint32_t mask);
    uint32_t filterMask() const;
    bool wouldSend(int priority) const;
    // 0 when written, 1 when filtered out.
    int write(int priority, const std::string &message) const;

    SystemLogClient(std::string ident, std::string facility, uint32_t options);

  private:
    std::string ident_;
    std::string facility_;
    uint32_t options_ = 0;
    std::atomic<uint32_t> mask_{0xff};
};

}  // namespace platform::log
