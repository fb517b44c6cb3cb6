/*
 * Turns calls about the app that plays into request dictionaries for the media service and unpacks
 * the answers into the types its callers use. The closure-taking calls go through askLater(),
 * which asks one at a time on a process-wide serial queue and then hands the answer to the
 * caller's queue; the MRPlayer calls ask directly on the calling thread and return the result.
 * Language options have one dictionary form, which serves both inside requests and, serialized as
 * a property list, as the external representation.
 */
#include "platform/medialib/media_remote.h"

#include "platform/medialib/media_client.h"
#include "platform/value/plist.h"

namespace platform::medialib {
namespace {

// Allocated once and never freed, so a block still waiting or running while the process exits
// finds the queue alive. Being serial, it makes asks reach detail::ask() in the order askLater()
// was called.
const std::shared_ptr<dispatch::Queue> &callQueue() {
    static auto *q =
        new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("com.ovrin.medialibrary.media-remote"));
    return *q;
}

// Asks on the call queue; closure gets the answer (null: none) on queue.
void askLater(Value request, Queue queue, std::function<void(const Value &)> closure) {
    callQueue()->async([request = std::move(request), queue = std::move(queue), closure = std::move(closure)] {
        Value answer = detail::ask(request);
        // The request has been made by now, so a call without a closure still has its effect; only
        // the answer is dropped. Without a queue the closure runs here on the call queue, and the
        // next ask waits until it returns.
        if (!closure) return;
        if (queue) queue->async([answer = std::move(answer), closure] { closure(answer); });
        else closure(answer);
    });
}

// Reads a list of 32-bit statuses as a whole: one element of another type or above UINT32_MAX
// voids the list, so [0, 4294967296] gives nothing rather than [0]. An empty array gives an empty
// vector, which callers can tell from nothing.
std::optional<std::vector<uint32_t>> statusesOf(const Value *list) {
    if (!list || !list->asArray()) return std::nullopt;
    std::vector<uint32_t> out;
    for (const Value &s : *list->asArray()) {
        if (!s.asUInt() || *s.asUInt() > UINT32_MAX) return std::nullopt;
        out.push_back(static_cast<uint32_t>(*s.asUInt()));
    }
    return out;
}

}  // namespace

MRLanguageOptionRef MRLanguageOptionCreate(int64_t type, std::optional<std::string> identifier) {
    auto option = std::make_shared<MRLanguageOption>();
    option->type = type;
    option->identifier = std::move(identifier);
    return option;
}

MRLanguageOptionRef MRLanguageOptionCreateAutomaticLanguageOptionForType(int64_t type) {
    auto option = std::make_shared<MRLanguageOption>();
    option->type = type;
    option->automatic = true;
    return option;
}

Value MRLanguageOptionDictionary(const MRLanguageOption &option) {
    Value v = Value::dictionary();
    v.set("type", Value(option.type));
    if (option.identifier) v.set("identifier", *option.identifier);
    v.set("displayName", option.displayName);
    v.set("languageTag", option.languageTag);
    v.set("automatic", option.automatic);
    return v;
}

// Only "type" is required. The other fields may be absent and then keep the struct's defaults, but
// one that is present with the wrong type voids the whole option.
std::optional<MRLanguageOption> MRLanguageOptionFromDictionary(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    const Value *type = v.get("type");
    if (!type || !type->asInt()) return std::nullopt;
    MRLanguageOption option;
    option.type = *type->asInt();
    if (const Value *id = v.get("identifier")) {
        if (!id->asString()) return std::nullopt;
        option.identifier = *id->asString();
    }
    // Each pair holds a key and a pointer into option, so the assignment below writes the named
    // member.
    for (auto [key, field] : {std::pair{"displayName", &option.displayName}, std::pair{"languageTag", &option.languageTag}}) {
        const Value *text = v.get(key);
        if (text && !text->asString()) return std::nullopt;
        if (text) *field = *text->asString();
    }
    const Value *automatic = v.get("automatic");
    if (automatic && !automatic->asBool()) return std::nullopt;
    option.automatic = automatic && *automatic->asBool();
    return option;
}

std::optional<Bytes> MRLanguageOptionCreateExternalRepresentation(const MRLanguageOptionRef &option) {
    if (!option) return std::nullopt;
    return plist::serialize(MRLanguageOptionDictionary(*option), plist::Format::Binary);
}

MRLanguageOptionRef MRLanguageOptionCreateFromExternalRepresentation(const Bytes &data) {
    auto v = plist::parse(data);
    auto option = v ? MRLanguageOptionFromDictionary(*v) : std::nullopt;
    return option ? std::make_shared<const MRLanguageOption>(std::move(*option)) : nullptr;
}

void MRZerodEzevuzCopySupportedCommands(Queue queue,
                                        std::function<void(const std::vector<MRZerodEzevuzCommandInfo> &)> closure) {
    askLater(detail::request("nowPlaying.playback"), std::move(queue), [closure](const Value &answer) {
        std::vector<MRZerodEzevuzCommandInfo> infos;
        const Value *playback = answer.isDictionary() ? answer.get("playback") : nullptr;
        const Value *commands = playback ? playback->get("commands") : nullptr;
        // Unlike in a status list, an element that is no integer in 0..UINT32_MAX is skipped and
        // the rest is kept: [5, -1, 9] gives commands 5 and 9.
        if (commands && commands->asArray())
            for (const Value &c : *commands->asArray())
                if (c.asInt() && *c.asInt() >= 0 && *c.asInt() <= UINT32_MAX)
                    infos.push_back({static_cast<uint32_t>(*c.asInt()), true});
        if (closure) closure(infos);
    });
}

void MRZerodEzevuzSendCommandWithReply(uint32_t command, const Value &options, Queue queue,
                                       std::function<void(const std::vector<uint32_t> &statuses)> closure) {
    Value r = detail::request("nowPlaying.playerCommand");
    r.set("command", Value(static_cast<uint64_t>(command)));
    if (options.isDictionary()) r.set("options", options);
    askLater(std::move(r), std::move(queue), [closure](const Value &answer) {
        // An app that could not be asked failed the command.
        auto statuses = statusesOf(answer.isDictionary() ? answer.get("statuses") : nullptr);
        if (closure) closure(statuses ? *statuses : std::vector<uint32_t>{kMRZerodEzevuzStatusCommandFailed});
    });
}

void MRZerodEzevuzGetNowPlayingInfo(Queue queue,
                                    std::function<void(const Value &info, const std::optional<Error> &error)> closure) {
    askLater(detail::request("nowPlaying.info"), std::move(queue), [closure](const Value &answer) {
        if (!closure) return;
        if (!answer.isDictionary())
            return closure(Value(), Error::make("com.ovrin.platform.medialib", 2,
                                                "the media service did not answer for what plays"));
        // The service answers an empty dictionary when it has no information, so a missing "info"
        // is reported as nothing playing, while a non-dictionary answer above is reported as a
        // failed ask.
        const Value *info = answer.get("info");
        if (!info || !info->isDictionary())
            return closure(Value(), Error::make(kMRZerodEzevuzFrameworkErrorDomain, kMRZerodEzevuzErrorNoNowPlayingApp,
                                                "nothing is playing"));
        closure(*info, std::nullopt);
    });
}

// Goes straight to detail::askResult() instead of askLater(), so it takes no place in the call
// queue's order: a command queued just before may still be answered with the new statuses.
bool MRPlayerSetCommandStatuses(const std::vector<uint32_t> &statuses) {
    Value::Array list;
    for (uint32_t s : statuses) list.emplace_back(static_cast<uint64_t>(s));
    Value r = detail::request("nowPlaying.setCommandStatuses");
    r.set("statuses", Value(std::move(list)));
    return detail::askResult(r);
}

bool MRPlayerSetLanguageOptions(const std::vector<MRLanguageOption> &options) {
    Value::Array list;
    for (const auto &o : options) list.push_back(MRLanguageOptionDictionary(o));
    Value r = detail::request("nowPlaying.setLanguageOptions");
    r.set("options", Value(std::move(list)));
    return detail::askResult(r);
}

Value MRPlayerSentCommands() {
    Value answer = detail::ask(detail::request("nowPlaying.sentCommands"));
    const Value *list = answer.isDictionary() ? answer.get("commands") : nullptr;
    return list && list->isArray() ? *list : Value(Value::Array{});
}

}  // namespace platform::medialib
