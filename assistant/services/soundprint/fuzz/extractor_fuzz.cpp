// A connection's messages in any order with any rates, counts and bytes, as
// an entitled peer may send them; every signature written is read back and
// must hold its header checks, chunk chain, word sum and compact records.
//
// Input: a run of operations, each one byte of kind followed by its fields.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "assistant/services/soundprint/asx_service.h"
#include "assistant/services/soundprint/tests/legacy_signature_reader.h"
#include "platform/log/log.h"

namespace {

class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        int32_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::span<const uint8_t> out(data_ + at_, n);
        at_ += n;
        return out;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

constexpr int32_t kRates[] = {16000, 32000, 44100, 48000, 8000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    Input in(data, size);
    assistant::soundprint::ASXExtractor extractor;
    // Each front holds megabytes: a bounded number of operations per input.
    for (int op = 0; op < 64 && !in.empty(); ++op) {
        switch (in.byte() % 5) {
        case 0: {  // a rate: one of the usual ones, or any
            const uint8_t pick = in.byte();
            extractor.setSampleRate(pick < 250 ? kRates[pick % 5] : in.int32());
            break;
        }
        case 1: {  // audio: a length in bytes up to 64 KiB, then a count that may disagree
            const size_t length = size_t{in.byte()} | size_t{in.byte()} << 8;
            const int32_t count = in.int32();
            extractor.appendAcousticData(in.bytes(length), count);
            break;
        }
        case 2:
        case 3:
            if (auto signature = extractor.currentSignature()) {
                std::string why;
                if (!assistant::soundprint::testing::readLegacySignature(*signature, &why)) __builtin_trap();
            }
            break;
        default:
            extractor.reset();
            break;
        }
    }
    return 0;
}
