#pragma once
// The base of the identification information and of every identification
// component: a counter per parameter ID, recording how often each occurred,
// which the checks read. IDs at or above the length are not counted.

#include <cstdint>
#include <vector>

namespace accessory {

class Acp2IdentificationParameter {
  public:
    explicit Acp2IdentificationParameter(uint32_t maxParamCount) : counts_(maxParamCount, 0) {}
    virtual ~Acp2IdentificationParameter() = default;

    void incrementParamCount(uint32_t paramID) {
        if (paramID < counts_.size()) ++counts_[paramID];
    }
    uint32_t paramCount(uint32_t paramID) const { return paramID < counts_.size() ? counts_[paramID] : 0; }
    uint32_t maxParamCount() const { return static_cast<uint32_t>(counts_.size()); }

  private:
    std::vector<uint32_t> counts_;
};

}  // namespace accessory
