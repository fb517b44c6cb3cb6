#pragma once
// The screen-reader output daemon's braille translator protocol, which a
// translator bundle's principal class implements, and the service that
// serves one translator to other processes by object proxy.
//
// Texts are UTF-16; a location map has one entry per output unit, the index
// of the input unit it came from.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::braillekit {

struct SCROTextRange {
    static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();
    int64_t location = 0;
    int64_t length = 0;
};

class SCROBrailleTranslatorProtocol {
  public:
    virtual ~SCROBrailleTranslatorProtocol();
    virtual int interfaceVersion() const = 0;
    virtual void setActiveTable(const std::string &key) = 0;
    virtual std::optional<std::string> activeTable() const = 0;
    virtual bool activeTableSupportsContractedBraille() const = 0;
    virtual bool activeTableSupportsEightDotBraille() const = 0;
    virtual bool activeTableSupportsTechnicalBraille() const = 0;
    // Null results are the translator's nil.
    virtual std::optional<std::u16string> printBrailleForTextContractedEightDotLocations(
        const std::u16string &text, bool contracted, bool eightDot, std::vector<uint32_t> *locations) = 0;
    virtual std::optional<std::u16string> textForPrintBrailleContractedEightDotLocations(
        const std::u16string &braille, bool contracted, bool eightDot, std::vector<uint32_t> *locations) = 0;
    virtual std::optional<std::u16string> printBrailleForTechnicalTextLocations(const std::u16string &text,
                                                                                std::vector<uint32_t> *locations) = 0;
};

}  // namespace platform::braillekit
