// Sealed one-shot payloads as a network host may send them, opened with a
// real pairing session's key: raw bytes as the sealed payload, bytes sealed
// with the right key (so the plaintext reaches the property-list reader),
// or a whole message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "platform/crypto/cipher.h"
#include "platform/srppairing/one_shot_keys.h"
#include "platform/value/plist.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/wireless_pairing.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/fuzz_folder.h"

namespace {

namespace srp = platform::srppairing;

struct Paired {
    corvel::testing::HostWirelessPairing host{"fuzz-host"};
    std::shared_ptr<srp::PairingSession> device;
};

Paired &paired() {
    static Paired *p = [] {
        sys::hostgate_set_log_to_disk(false);
        // The exchange saves its peer under the data root.
        static const corvel::testing::FuzzRoot root("hostgate_cu_oneshot_fuzz");
        auto *made = new Paired;
        made->device = made->host.pairWithDeviceInProcess("314159");
        if (!made->device) std::abort();
        return made;
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Paired &p = paired();
    platform::Bytes rest(data + 1, data + size);
    platform::Value message = platform::Value::dictionary();
    switch (data[0] % 3) {
        case 0: message.set("Payload", platform::Value(rest)); break;
        case 1: {
            auto key = p.device->deriveKey(srp::oneShotBytes(srp::kOneShotHostToDeviceSalt),
                                           srp::oneShotBytes(srp::kOneShotHostToDeviceInfo), srp::kOneShotKeyLength);
            auto sealed = platform::crypto::aeadSeal(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(),
                                                     srp::oneShotBytes(srp::kOneShotHostToDeviceNonce), rest);
            if (!sealed) return 0;
            message.set("Payload", platform::Value(*sealed));
            break;
        }
        default: {
            auto parsed = platform::plist::parse(rest);
            if (!parsed) return 0;
            message = *parsed;
            break;
        }
    }
    auto opened = sys::doDecryptCUOneShotMessage(p.device.get(), &message);
    if (opened) (void)sys::doEncryptCUOneShotMessage(p.device.get(), *opened);
    return 0;
}
