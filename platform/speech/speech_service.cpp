/*
 * Exposes a speech service to other processes over proxy connections. The host checks a new
 * connection's entitlement and gives it a session of its own, which turns boxed arguments into
 * typed requests, checks them and passes them to the shared service. Progress travels back through
 * an observer on the request, which sends messages to the client's remote object. The session's
 * map of requests under way, guarded by its mutex, ties client ids to requests; an entry goes in
 * before the service starts and leaves on the stop callback or when the connection is invalidated.
 */
#include "platform/speech/speech_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"

namespace platform::speech {
namespace {

using runtime::Id;
using runtime::QFArray;
using runtime::QFDictionary;
using runtime::QFNumber;
using runtime::QFString;
using runtime::Requirement;

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.speech", "Service");
    return *h;
}

// None stands for a missing key, a value that is not a string, one over the bound in bytes, or one
// with an embedded NUL. Callers that must tell missing from malformed test for the key separately.
std::optional<std::string> stringAt(const QFDictionary &d, std::string_view key, size_t bound) {
    auto s = runtime::cast<QFString>(d.objectForKey(key));
    if (!s || s->string().size() > bound || s->string().find('\0') != std::string::npos) return std::nullopt;
    return s->string();
}

std::shared_ptr<QFNumber> numberAt(const QFDictionary &d, std::string_view key) {
    return runtime::cast<QFNumber>(d.objectForKey(key));
}

Id number(int64_t n) { return std::make_shared<QFNumber>(n); }
Id string(const std::string &s) { return std::make_shared<QFString>(s); }

// UTF-8 to UTF-16; none for malformed text.
std::optional<std::u16string> utf16(const std::string &text) {
    // Decodes one code point per turn: the lead byte gives the sequence length n and the top bits,
    // and the continuation bytes add six bits each.
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t n;
        // A continuation byte in lead position (0x80 to 0xBF) and the bytes from 0xF8 up match no
        // case and make the whole text malformed.
        if (c < 0x80) cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
        else return std::nullopt;
        // Keeps the loop below from reading past the end when the last sequence is cut short.
        if (i + n > text.size()) return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest code point that needs n bytes, indexed by n. A lower value is an overlong
        // form: C0 80 decodes to 0, below 0x80, and is refused. Surrogate values and anything
        // above 0x10FFFF are refused too.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair. U+1F600 leaves 0xF600, whose top bits 0x3D
            // give 0xD83D and whose low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

// An attributed text as it crosses: its string under the plain text's
// bound, its runs inside the string. None for anything malformed.
std::shared_ptr<TTSAttributedString> attributedTextOf(const Id &object) {
    auto d = runtime::cast<QFDictionary>(object);
    if (!d) return nullptr;
    const auto text = stringAt(*d, "string", kMaxServiceTextBytes);
    auto runs = runtime::cast<QFArray>(d->objectForKey("runs"));
    // An empty array of runs is accepted, but a missing one is not. The count is checked before
    // any run is converted, which bounds the work below.
    if (!text || !runs || runs->count() > kMaxServiceTextRuns) return nullptr;
    auto units = utf16(*text);
    if (!units) return nullptr;
    auto out = std::make_shared<TTSAttributedString>();
    out->string = std::move(*units);
    // Counted after conversion, because run ranges are in UTF-16 units while the text's bound is
    // in UTF-8 bytes.
    const auto size = static_cast<int64_t>(out->string.size());
    for (const auto &item : runs->objects()) {
        auto r = runtime::cast<QFDictionary>(item);
        // An item that is not a dictionary leaves r null, which makes all three fields null and is
        // caught by the single test below.
        auto location = r ? numberAt(*r, "location") : nullptr;
        auto length = r ? numberAt(*r, "length") : nullptr;
        auto attributes = r ? runtime::cast<QFDictionary>(r->objectForKey("attributes")) : nullptr;
        if (!location || !length || !attributes || attributes->count() > kMaxServiceRunAttributes) return nullptr;
        TTSAttributedString::Run run;
        run.range = {location->integerValue(), length->integerValue()};
        // Subtracting avoids overflow with huge values from the client: in a text of 10 units,
        // location 8 allows a length of at most 2. Runs that pass also meet the range check in
        // TTSCreateStringByBracketingAttributeWithString.
        if (run.range.location < 0 || run.range.length < 0 || run.range.location > size ||
            run.range.length > size - run.range.location)
            return nullptr;
        for (const auto &[name, value] : attributes->entries()) {
            // Fetched again by name so that the value gets the same type, size and NUL checks as
            // other strings. One bad attribute refuses the whole text.
            auto v = stringAt(*attributes, name, kMaxServiceNameBytes);
            if (name.size() > kMaxServiceNameBytes || !v) return nullptr;
            run.attributes[name] = *v;
        }
        out->runs.push_back(std::move(run));
    }
    return out;
}

// Only the number 1 passes through. Null, another type or any other number becomes 0, so the
// service sees no mark values but these two.
int64_t markOf(const Id &mark) {
    auto n = runtime::cast<QFNumber>(mark);
    return n && n->integerValue() == 1 ? 1 : 0;
}

}  // namespace

// What a client may call. The selector strings must match those registered for SpeechClientSession
// below, and the types must follow its method signatures.
PLATFORM_RUNTIME_PROTOCOL(kSpeechServiceProtocol) {
    using platform::proxy::typesOf;
    p.instanceMethod("startSpeechRequest:reply:", Requirement::Required, typesOf<void(Id, std::function<void(Id)>)>());
    p.instanceMethod("pauseSpeechRequest:atMark:", Requirement::Required, typesOf<void(Id, Id)>());
    p.instanceMethod("continueSpeechRequest:", Requirement::Required, typesOf<void(Id)>());
    p.instanceMethod("stopSpeechRequest:atMark:", Requirement::Required, typesOf<void(Id, Id)>());
    p.instanceMethod("getSpeechIsActiveReply:", Requirement::Required, typesOf<void(std::function<void(Id)>)>());
    p.instanceMethod("getVoicesForLanguage:reply:", Requirement::Required, typesOf<void(Id, std::function<void(Id)>)>());
}

// What the service side sends back. The observers in startSpeechRequestReply use these selectors
// by name, with their arguments in this order, and numbers cross as boxed objects.
PLATFORM_RUNTIME_PROTOCOL(kSpeechServiceClientProtocol) {
    using platform::proxy::typesOf;
    p.instanceMethod("speechRequestDidStart:", Requirement::Required, typesOf<void(Id)>());
    p.instanceMethod("speechRequest:mark:didStartAt:length:", Requirement::Required, typesOf<void(Id, Id, Id, Id)>());
    p.instanceMethod("speechRequestDidPause:", Requirement::Required, typesOf<void(Id)>());
    p.instanceMethod("speechRequestDidContinue:", Requirement::Required, typesOf<void(Id)>());
    p.instanceMethod("speechRequest:didStopWithSuccess:phonemes:errorCode:", Requirement::Required,
                     typesOf<void(Id, Id, Id, Id)>());
}

PLATFORM_RUNTIME_REGISTER(SpeechClientSession) {
    c.method<&SpeechClientSession::startSpeechRequestReply>("startSpeechRequest:reply:");
    c.method<&SpeechClientSession::pauseSpeechRequestAtMark>("pauseSpeechRequest:atMark:");
    c.method<&SpeechClientSession::continueSpeechRequest>("continueSpeechRequest:");
    c.method<&SpeechClientSession::stopSpeechRequestAtMark>("stopSpeechRequest:atMark:");
    c.method<&SpeechClientSession::getSpeechIsActiveReply>("getSpeechIsActiveReply:");
    c.method<&SpeechClientSession::getVoicesForLanguageReply>("getVoicesForLanguage:reply:");
    c.conformsTo(kSpeechServiceProtocol);
}

PLATFORM_RUNTIME_REGISTER(SpeechServiceHost) {}

std::shared_ptr<proxy::Interface> TTSSpeechServiceRemoteInterface() {
    return proxy::Interface::createWithProtocolName(kSpeechServiceProtocol);
}

std::shared_ptr<proxy::Interface> TTSSpeechServiceClientInterface() {
    return proxy::Interface::createWithProtocolName(kSpeechServiceClientProtocol);
}

// Only the last path component counts: "/usr/bin/reader" gives the folder "reader" under
// kSpeechOutputFolder. A path ending in a slash has no file name and gives none; the session then
// refuses any output path.
std::optional<std::string> speechOutputFolderForProgram(const std::string &executable) {
    const std::string name = std::filesystem::path(executable).filename().string();
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
    return std::string(kSpeechOutputFolder) + "/" + name;
}

// Returns null without a service, so a host made here has one to hand to its sessions. The owner
// is kept beside it and passed on to each session as serviceObject.
std::shared_ptr<SpeechServiceHost> SpeechServiceHost::createWithService(runtime::Id owner,
                                                                        std::shared_ptr<TTSSpeechService> service) {
    if (!service) return nullptr;
    auto self = std::make_shared<SpeechServiceHost>();
    self->owner_ = std::move(owner);
    self->service_ = std::move(service);
    return self;
}

bool SpeechServiceHost::listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                                          const std::shared_ptr<proxy::Connection> &connection) {
    // Tested before anything is set up, so a refused connection gets no session and no exported
    // object.
    if (!connection->hasEntitlement(kSpeechServiceClientEntitlement)) {
        logger().error("Refusing %@: it lacks %@", *connection, std::string(kSpeechServiceClientEntitlement));
        return false;
    }
    // One session per connection keeps request ids apart: two clients may both use id 1.
    auto session = std::make_shared<SpeechClientSession>();
    session->service = service_;
    session->serviceObject = owner_;
    session->connection = connection;
    session->outputFolder = speechOutputFolderForProgram(connection->peer().executable);
    session->who = connection->description();
    connection->setExportedInterface(TTSSpeechServiceRemoteInterface());
    connection->setExportedObject(session);
    connection->setRemoteObjectInterface(TTSSpeechServiceClientInterface());
    // Held by the handler: the connection lets its exported object go first.
    connection->setInvalidationHandler([session] { session->stopAll(); });
    return true;
}

// The session refers to its connection weakly; once the connection is gone, the message is
// dropped.
void SpeechClientSession::tell(const char *selector, std::vector<Id> arguments) {
    if (auto c = connection.lock()) c->remoteObjectProxy()->call(runtime::selector(selector), std::move(arguments));
}

// Maps a client's path to a host path, accepting only a file directly inside the client's own
// folder. The folder is created on first use.
std::optional<std::string> SpeechClientSession::hostOutputPath(const std::string &devicePath) {
    if (!outputFolder) return std::nullopt;
    const std::string prefix = *outputFolder + "/";
    // The prefix ends in a slash, so a folder "reader" does not admit "reader2/a". A path equal to
    // the prefix has no file name and is refused by the size test.
    if (devicePath.size() <= prefix.size() || devicePath.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string name = devicePath.substr(prefix.size());
    // With the prefix gone, the rest must be a single component: "a.wav" passes, while "sub/a.wav"
    // and ".." do not.
    if (name.find('/') != std::string::npos || name == "." || name == ".." || name.size() > 255) return std::nullopt;
    const std::string folder = paths::resolve(*outputFolder);
    std::error_code ec;
    // The error code is not examined because the lstat below decides: a folder that could not be
    // made fails there.
    std::filesystem::create_directories(folder, ec);
    // The folder itself must be a folder, not a link to one elsewhere.
    struct stat st;
    // lstat does not follow a link in the last component, so a link put in the folder's place is
    // not taken for a directory.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folder + "/" + name;
}

// Checks the whole request before entering it in the map, so a refusal leaves no trace in the
// session. The reply carries true or false for acceptance only; the outcome of the speech comes
// later through the stop message.
void SpeechClientSession::startSpeechRequestReply(Id request, std::function<void(Id)> reply) {
    auto refuse = [&](const char *why) {
        logger().error("Refusing a speech request of %@: %s", who, std::string(why));
        if (reply) reply(std::make_shared<QFNumber>(false));
    };
    auto d = runtime::cast<QFDictionary>(request);
    if (!d) return refuse("not a dictionary");
    auto idNumber = numberAt(*d, "id");
    std::shared_ptr<TTSAttributedString> attributed;
    // When this key is present, the plain text is not looked at, and a malformed value refuses the
    // request instead of falling back to it.
    if (auto a = d->objectForKey("attributedText")) {
        attributed = attributedTextOf(a);
        if (!attributed) return refuse("a malformed attributed text");
    }
    std::optional<std::u16string> units;
    if (attributed) {
        // The plain text is filled in from the attributed one, so both hold the same units.
        units = attributed->string;
    } else {
        const auto text = stringAt(*d, "text", kMaxServiceTextBytes);
        if (!idNumber || !text) return refuse("no id or text, or a text too long");
        units = utf16(*text);
        if (!units) return refuse("text is not UTF-8");
    }
    // The plain text branch has already tested the id; this catches an attributed request without
    // one.
    if (!idNumber) return refuse("no id");
    const int64_t id = idNumber->integerValue();

    auto voice = std::make_shared<TTSSpeechVoice>();
    // A name or language that fails its checks is left unset and does not refuse the request.
    voice->name = stringAt(*d, "voiceName", kMaxServiceNameBytes);
    voice->language = stringAt(*d, "language", kMaxServiceNameBytes);
    auto r = TTSSpeechRequest::initWithSpeechChannel(TTSSpeechChannel::initWithVoice(voice));
    r->text = std::move(units);
    r->attributedText = std::move(attributed);
    r->languageCode = voice->language;
    if (auto n = numberAt(*d, "rate")) r->rate = n->floatValue();
    if (auto n = numberAt(*d, "pitch")) r->pitch = n->floatValue();
    if (auto n = numberAt(*d, "volume")) r->volume = n->floatValue();
    // Out-of-range settings are pulled to the nearest limit: footprint 9 becomes 6 and gender -1
    // becomes 0. Without the key, the request's default stays.
    if (auto n = numberAt(*d, "footprint")) r->vocalizerFootprint = std::clamp<int64_t>(n->integerValue(), 0, 6);
    if (auto n = numberAt(*d, "gender")) r->vocalizerGender = std::clamp<int64_t>(n->integerValue(), 0, 2);
    // Tests for the key itself, so a path of the wrong type or length refuses the request instead
    // of being treated as if no output file had been asked for.
    if (d->objectForKey("outputPath")) {
        const auto path = stringAt(*d, "outputPath", 4096);
        const auto host = path ? hostOutputPath(*path) : std::nullopt;
        if (!host) return refuse("output path outside the client's folder");
        r->outputPath = host;
    }
    {
        // The duplicate test, the limit and the insertion share one lock, so two starts with the
        // same id cannot both pass.
        std::lock_guard lock(mutex_);
        if (requests_.count(id)) return refuse("a request of that id is under way");
        if (requests_.size() >= kMaxRequestsPerClient) return refuse("too many requests under way");
        requests_[id] = r;
    }
    // The session's map owns the request and the request owns its observer, so a strong pointer in
    // the observer would form a cycle and keep the session alive.
    std::weak_ptr<SpeechClientSession> weak = std::static_pointer_cast<SpeechClientSession>(shared_from_this());
    TTSSpeechRequestObserver observer;
    observer.didStart = [weak, id] {
        if (auto s = weak.lock()) s->tell("speechRequestDidStart:", {number(id)});
    };
    observer.mark = [weak, id](int64_t mark, TTSRange range) {
        if (auto s = weak.lock())
            s->tell("speechRequest:mark:didStartAt:length:", {number(id), number(mark), number(range.location), number(range.length)});
    };
    observer.didPause = [weak, id] {
        if (auto s = weak.lock()) s->tell("speechRequestDidPause:", {number(id)});
    };
    observer.didContinue = [weak, id] {
        if (auto s = weak.lock()) s->tell("speechRequestDidContinue:", {number(id)});
    };
    observer.didStop = [weak, id](bool success, std::optional<std::string> phonemes, std::optional<Error> error) {
        auto s = weak.lock();
        if (!s) return;
        {
            // The entry goes before the client is told, so a client may reuse the id as soon as it
            // hears of the stop. The lock covers only the erase, not the message.
            std::lock_guard lock(s->mutex_);
            s->requests_.erase(id);
        }
        // Missing phonemes cross as null and a missing error as code 0.
        s->tell("speechRequest:didStopWithSuccess:phonemes:errorCode:",
                {number(id), std::make_shared<QFNumber>(success), phonemes ? string(*phonemes) : nullptr,
                 number(error ? error->code() : 0)});
    };
    // The observer is set and the acceptance sent before the service starts, so no early event is
    // lost and the client is sent its answer ahead of any progress.
    r->setObserver(std::move(observer));
    if (reply) reply(std::make_shared<QFNumber>(true));
    service->startSpeechRequest(r);
}

// Hands out a shared pointer, so the request stays alive for the caller even if a stop removes it
// from the map meanwhile. An unknown id or one that is not a number gives null, and the controls
// below then do nothing.
std::shared_ptr<TTSSpeechRequest> SpeechClientSession::requestFor(const Id &identifier) {
    auto n = runtime::cast<QFNumber>(identifier);
    if (!n) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = requests_.find(n->integerValue());
    return it == requests_.end() ? nullptr : it->second;
}

void SpeechClientSession::pauseSpeechRequestAtMark(Id identifier, Id mark) {
    if (auto r = requestFor(identifier)) service->pauseSpeechRequestAtMark(r, markOf(mark));
}

void SpeechClientSession::continueSpeechRequest(Id identifier) {
    if (auto r = requestFor(identifier)) service->continueSpeechRequest(r);
}

// Leaves the entry in the map; the stop callback removes it, so the id stays taken until the
// service reports the end.
void SpeechClientSession::stopSpeechRequestAtMark(Id identifier, Id mark) {
    if (auto r = requestFor(identifier)) service->stopSpeechRequestAtMark(r, markOf(mark));
}

void SpeechClientSession::getSpeechIsActiveReply(std::function<void(Id)> reply) {
    if (!reply) return;
    bool active = false;
    service->getSpeechIsActiveReply([&active](bool a) { active = a; });
    reply(std::make_shared<QFNumber>(active));
}

// A language that is not a string, or is too long, is answered with an empty list, so the client
// still gets its reply.
void SpeechClientSession::getVoicesForLanguageReply(Id language, std::function<void(Id)> reply) {
    if (!reply) return;
    auto s = runtime::cast<QFString>(language);
    if (!s || s->string().size() > kMaxServiceNameBytes) return reply(std::make_shared<QFArray>());
    std::vector<Id> list;
    service->getVoicesForLanguageReply(s->string(), [&list](std::vector<std::shared_ptr<TTSSpeechVoice>> voices) {
        for (const auto &v : voices) {
            // Unset strings leave their key out, while gender and footprint are sent for every
            // voice.
            QFDictionary::Entries e;
            if (v->name) e["name"] = string(*v->name);
            if (v->identifier) e["identifier"] = string(*v->identifier);
            if (v->language) e["language"] = string(*v->language);
            e["gender"] = number(v->gender);
            e["footprint"] = number(v->footprint);
            list.push_back(std::make_shared<QFDictionary>(std::move(e)));
        }
    });
    reply(std::make_shared<QFArray>(std::move(list)));
}

// Runs when the connection is invalidated. The map is emptied under the lock, but the stops are
// made outside it, because a stop callback takes the same mutex.
void SpeechClientSession::stopAll() {
    std::map<int64_t, std::shared_ptr<TTSSpeechRequest>> requests;
    {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
    }
    for (const auto &[id, r] : requests) {
        // Detached before the stop, so the service's final report is not sent on towards a client
        // that has gone. A callback already holding its copy of the observer finds no entry left
        // to erase.
        r->setObserver({});
        service->stopSpeechRequestAtMark(r, 0);
    }
}

}  // namespace platform::speech
