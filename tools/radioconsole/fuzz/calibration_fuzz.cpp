// Calibration blobs of any size and content, for each kind of chip: the
// chunks and pieces sent never read past the blob and are well formed.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/radioconsole/bcm.h"
#include "tools/radioconsole/fuzz/fake_transport.h"
#include "tools/radioconsole/zel.h"

namespace {

const char *const kChips[] = {"BCM43430B1", "BCM4355B3", "BCM43342A1", "BCM4357B1"};

// The next blob: a 16-bit length and that many bytes (what is left when short).
std::vector<uint8_t> take(const uint8_t *&data, size_t &size) {
    if (size < 2) return {};
    size_t length = static_cast<size_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    if (length > size) length = size;
    std::vector<uint8_t> blob(data, data + length);
    data += length;
    size -= length;
    return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    radioconsole_fuzz::openFakeTransport();
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    ++data;
    --size;
    const std::vector<uint8_t> first = take(data, size);
    const std::vector<uint8_t> second = take(data, size);
    const std::vector<uint8_t> third = take(data, size);

    // The MSF chunks: offsets and lengths within the blob, the last flagged.
    size_t covered = 0;
    radioconsole_fuzz::onCommand() = [&](uint16_t opcode, const uint8_t *parameters, size_t length) {
        if (opcode != 0xFD17) return;
        if (length < 4) __builtin_trap();
        const size_t offset = static_cast<size_t>(parameters[0] | parameters[1] << 8);
        const size_t chunk = parameters[2];
        if (chunk == 0 || chunk > 240 || length != 4 + chunk || offset != (covered & 0xFFFF)) __builtin_trap();
        covered += chunk;
        if (covered > first.size() || (parameters[3] == 1) != (covered == first.size())) __builtin_trap();
    };
    tools::zel_send_msf(first);
    if (covered != first.size()) __builtin_trap();

    radioconsole_fuzz::onCommand() = nullptr;
    const std::string chip = kChips[choice % 4];
    tools::bcm_calibration_download(chip, choice & 4 ? &first : nullptr, choice & 8 ? &second : nullptr,
                                    choice & 16 ? &third : nullptr);
    return 0;
}
