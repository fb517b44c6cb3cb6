// What a sync run takes from a plug-in and from the assistant daemon: the
// handler's changes (post anchors, objects with or without identifier and
// properties, deletes), its reset validity and batch size, and the daemon's
// answer to each chunk. The input is a property list: {"reset", "batch",
// "anchor", "validity", "changes": [{"post", "id", "props", "delete",
// "none"}], "replies": [any]}; each reply's value is the flag as the wire
// would carry it (a non-boolean answer stops the run).
#include <cstddef>
#include <cstdint>

#include "assistant/services/host/sync_connection.h"
#include "platform/archive/value_objects.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"

namespace {

using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::send;

class FuzzHandler : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FuzzHandler, platform::runtime::QFObject)
    const Value *input = nullptr;
    size_t next = 0;

    void beginSyncWithInfoConfiguration(Id info, Id configuration) {
        if (const Value *reset = input->get("reset"); reset && reset->isString())
            send<void(std::string)>(info, "resetWithValidity:"_sel, reset->stringValue());
        send<Id(std::string)>(configuration, "configurationInfoForKey:"_sel, std::string("k"));
    }
    int64_t _syncBatchSize() {
        const Value *batch = input->get("batch");
        return batch ? batch->intValue(100) : 100;
    }
    void getChangeAfterAnchorChangeInfo(std::string, Id info) {
        const Value *changes = input->get("changes");
        if (!changes || !changes->isArray() || next >= changes->asArray()->size()) return;
        const Value &c = (*changes->asArray())[next++];
        if (const Value *post = c.get("post")) send<void(std::string)>(info, "setPostAnchor:"_sel, post->stringValue());
        if (c.get("none")) return;
        Value::Dictionary props;
        if (const Value *p = c.get("props"); p && p->isDictionary()) props = *p->asDictionary();
        send<void(Id)>(info, "setObject:"_sel,
                       Id(std::make_shared<platform::assistant::VADomainObject>(
                           "Item", c.get("id") ? c.get("id")->stringValue() : "", props)));
        send<void(bool)>(info, "setIsDelete:"_sel, c.get("delete") && c.get("delete")->boolValue());
    }
};
PLATFORM_RUNTIME_REGISTER(FuzzHandler) {
    c.method<&FuzzHandler::beginSyncWithInfoConfiguration>("beginSyncWithInfo:configuration:");
    c.method<&FuzzHandler::_syncBatchSize>("_syncBatchSize");
    c.method<&FuzzHandler::getChangeAfterAnchorChangeInfo>("getChangeAfterAnchor:changeInfo:");
}

class FuzzDelegate : public assistant::ASSyncConnectionDelegate {
  public:
    const Value *replies = nullptr;
    size_t next = 0;
    void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &, const std::optional<std::string> &, Value::Array, Value::Array,
        const std::string &, const Id &, std::function<void(bool)> reply) override {
        Value answer(false);
        if (replies && replies->isArray() && next < replies->asArray()->size()) answer = (*replies->asArray())[next++];
        // As the reply's result arrives: an object, read as a flag.
        std::optional<bool> flag = platform::proxy::unbox<bool>(platform::archive::objectFromValue(answer));
        reply(flag.value_or(true));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    auto input = platform::plist::parse({data, size});
    if (!input || !input->isDictionary()) return 0;
    auto handler = std::make_shared<FuzzHandler>();
    handler->input = &*input;
    auto delegate = std::make_shared<FuzzDelegate>();
    delegate->replies = input->get("replies");
    platform::assistant::VFSyncInfo info;
    if (const Value *a = input->get("anchor")) info.anchor = a->stringValue();
    if (const Value *v = input->get("validity")) info.validity = v->stringValue();
    assistant::ASSyncConnection(delegate).runSyncWithHandlerInfoForRequestUUID(handler, info, nullptr);
    return 0;
}
