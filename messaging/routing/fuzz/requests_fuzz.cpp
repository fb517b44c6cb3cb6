// textroutingagent's requests of any shape (a property list) against a
// store seeded from the same input's "rows" (platform/chatdb/chat_seed.h),
// chat property data included: every command is answered, nothing else.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <span>

#include "messaging/routing/textrouting_agent_controller.h"
#include "platform/chatdb/chat_database.h"
#include "platform/chatdb/chat_seed.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

// Parses the input as a property list, seeds a fresh chat database from it, sends six requests to
// the shared controller and waits until six answers have come. Input that is no dictionary ends
// early. A request that is never answered shows up as a hang in the wait.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace cd = platform::chatdb;
    using platform::Value;
    // Done once per process: the temporary root and the controller's queue are set before the
    // first request.
    static auto queue = [] {
        corvel::testing::processTempRoot();
        auto q = platform::dispatch::Queue::createSerial("fuzz main");
        messaging::textroutingagentController::sharedInstance().setMainQueue(q);
        return q;
    }();
    auto input = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!input || !input->isDictionary()) return 0;
    std::error_code ec;
    // The controller outlives each input, but the database folder is deleted so that rows of the
    // previous input do not carry over.
    std::filesystem::remove_all(std::filesystem::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
    auto db = cd::ChatDatabase::open();
    if (!db) return 0;
    std::string why;
    if (const Value *rows = input->get("rows")) cd::seedFromValue(*db, *rows, &why);

    auto &controller = messaging::textroutingagentController::sharedInstance();
    const std::string guid = input->get("GUID") ? input->get("GUID")->stringValue() : std::string();
    const std::string chat = input->get("chatGUID") ? input->get("chatGUID")->stringValue() : std::string();
    const uint32_t error = input->get("error") ? static_cast<uint32_t>(input->get("error")->intValue()) : 0;
    int pending = 0;
    std::promise<void> done;
    std::atomic<int> answered{0};
    auto handler = [&](const std::optional<Value> &, double) {
        if (++answered == pending) done.set_value();
    };
    // Must equal the number of requests below and be set before the first, as answers may arrive
    // while later ones are being made.
    pending = 6;
    // An error of 0 or a missing one is sent as 5.
    controller.chooseRouteForMessageWithErrorInChatHandler(guid, error ? error : 5, chat, handler);
    controller.checkForPendingRoutingWithHandler(handler);
    controller.checkExpireStateForMessageHandler(guid, handler);
    controller.checkExpireStateWithHandler(handler);
    controller.checkWatchdogForMessageHandler(guid, handler);
    controller.checkWatchdogWithHandler(handler);
    done.get_future().wait();
    // Lets blocks already queued finish before the locals that handler refers to go away.
    queue->sync([] {});
    return 0;
}
