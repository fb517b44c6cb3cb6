// What reaches the general pass provider from outside: a trigger's
// parameter dictionary (property-list bytes) and the activation notice's
// object (any text).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "notifications/passes/ttk_bb_data_provider.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

class DroppingSink : public platform::bulletin::BulletinSink {
  public:
    // Encoding the bulletin puts the encoder under test as well; the result is thrown away and
    // nothing is shown.
    void addBulletin(platform::bulletin::BBDataProvider *, const platform::bulletin::BBBulletinRequest &b,
                     bool) override {
        (void)b.encode();
    }
};


// Built once and reused for later inputs. The environment variable and the sink are set before
// init(), so they are in place for whatever it starts.
std::shared_ptr<notifications::TTKBBGeneralDataProvider> &provider() {
    static auto p = [] {
        static const corvel::testing::FuzzRoot root("passes-fuzz");
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        platform::bulletin::setBulletinSink(std::make_shared<DroppingSink>());
        auto made = std::make_shared<notifications::TTKBBGeneralDataProvider>();
        made->init();
        return made;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &p = provider();
    platform::Value parameters;
    // Bytes that do not parse leave the parameters null, and the trigger is still requested with
    // them.
    if (auto v = platform::plist::parse(std::span(data, size))) parameters = *v;
    p->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, notifications::kPaymentPassActivatedTrigger, parameters, 0, [](bool, const std::string &) {});
    platform::notify::Notification note;
    note.name = platform::passes::TTKPaymentPassActivatedNotification;
    // The same input serves again as plain text; the explicit size keeps zero bytes inside it.
    p->_paymentPassActivated(note, std::string(reinterpret_cast<const char *>(data), size));
    // Empty blocks wait for work already queued: first the provider's, then what that handed to
    // the library, then what the library handed back. Otherwise it could run on into the next
    // input.
    p->providerQueue()->sync([] {});
    platform::passes::TTKLibrary::sharedInstance()->queue()->sync([] {});
    p->providerQueue()->sync([] {});
    return 0;
}
