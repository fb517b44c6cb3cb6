// What reaches the relevant-pass provider from outside: the library's
// report (its user info, as property-list bytes, also taken as a bare tuple
// array) and the two triggers' parameter dictionaries.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "notifications/passes/ttk_bb_relevancy_data_provider.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

namespace bb = platform::bulletin;

// Turns each invalidation into a full pull: when the provider says its bulletins are out of date,
// the sink asks for them at once and encodes each one, so state made from fuzzed input also runs
// through bulletin building and encoding. Bulletins added directly are ignored.
class PullingSink : public bb::BulletinSink {
  public:
    void addBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &, bool) override {}
    void invalidateBulletinsForProvider(bb::BBDataProvider *provider) override {
        for (const auto &b : provider->bulletinsWithRequestParametersLastCleared({2, 100}, std::nullopt)) (void)b.encode();
    }
};


// Built on the first call and shared by each input after it, so state has to be cleared between
// inputs. The sink and the library are in place before init() runs.
std::shared_ptr<notifications::TTKBBRelevancyDataProvider> &provider() {
    static auto p = [] {
        static const corvel::testing::FuzzRoot root("relevancy-fuzz");
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        bb::setBulletinSink(std::make_shared<PullingSink>());
        auto library = std::make_shared<platform::passes::TTKLibrary>();
        library->addPass({.uniqueID = "A", .localizedDescription = "Flight"});
        library->addPass({.uniqueID = "B", .localizedDescription = "Ferry", .relevantDate = platform::Value::Date{8e8}});
        auto made = std::make_shared<notifications::TTKBBRelevancyDataProvider>();
        made->setLibrary(library);
        made->init();
        return made;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &p = provider();
    platform::Value value;
    // Bytes that do not parse leave the value null, and the null still goes to the handlers below.
    if (auto v = platform::plist::parse(std::span(data, size))) value = *v;
    platform::notify::Notification note;
    note.name = platform::passes::TTKLibraryRelevantPassIDsReceivedNotification;
    note.userInfo = value;
    p->_handleRelevantPassIDsReceived(note);
    if (value.asArray()) p->_updateStateWithRelevantPassTuples(*value.asArray());
    for (const char *trigger : {notifications::kDismissRelevancyTrigger, notifications::kRelevancyTrigger})
        p->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, trigger, value, 0, [](bool, const std::string &) {});
    // The provider's queue, the library's, then the provider's again: work that hops to the
    // library and back is done before the state is cleared.
    p->providerQueue()->sync([] {});
    p->library()->queue()->sync([] {});
    p->providerQueue()->sync([] {});
    // Each input starts from no faked passes.
    p->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, notifications::kDismissRelevancyTrigger, platform::Value::dictionary(), 0,
        [](bool, const std::string &) {});
    // Waits for the dismissal, so it does not run into the next input.
    p->providerQueue()->sync([] {});
    return 0;
}
