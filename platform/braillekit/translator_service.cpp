/*
 * Serves one braille translator to other processes through runtime objects and reply functions. A
 * connection gets the service only if its peer has the client entitlement; its calls then arrive
 * by the selectors registered here. Translation requests share one path that checks and converts
 * the text, runs the translator under the service's mutex and replies with the result and, on
 * request, a location map packed as bytes. The table calls use the same mutex, so a table change
 * never falls in the middle of a translation. Methods rely on a translator being set, which the
 * factory ensures.
 */
#include "platform/braillekit/translator_service.h"

#include <unicode/unistr.h>

#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"

namespace platform::braillekit {
namespace {

using runtime::Id;
using runtime::QFData;
using runtime::QFNumber;
using runtime::QFString;
using runtime::Requirement;

const log::Handle &logger() {
    // Never freed, so logging still works while other statics are destroyed at exit.
    static const auto *h = new log::Handle("com.ovrin.braillekit", "Service");
    return *h;
}

// A string argument within its bound, as UTF-16; none otherwise.
std::optional<std::u16string> textOf(const Id &object, size_t bound) {
    auto s = runtime::cast<QFString>(object);
    // The bound counts UTF-8 bytes and is checked before converting, so an overlong text costs no
    // conversion. UTF-16 never needs more units than UTF-8 needs bytes, so the result stays within
    // the same number.
    if (!s || s->string().size() > bound) return std::nullopt;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(s->string());
    return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

// Null and objects that are not numbers count as false, so a wrong flag is not an error.
bool boolOf(const Id &object) {
    auto n = runtime::cast<QFNumber>(object);
    return n && n->boolValue();
}

Id stringObject(const std::optional<std::u16string> &text) {
    // Null stays apart from an empty result, which becomes an empty string object.
    if (!text) return nullptr;
    std::string utf8;
    icu::UnicodeString(text->data(), static_cast<int32_t>(text->size())).toUTF8String(utf8);
    return std::make_shared<QFString>(std::move(utf8));
}

}  // namespace

// Four bytes an entry, lowest first, whatever the machine's own order: 300 is 0x12C and becomes 2C
// 01 00 00.
std::vector<uint8_t> encodeLocationMap(const std::vector<uint32_t> &map) {
    std::vector<uint8_t> data;
    data.reserve(map.size() * 4);
    for (uint32_t e : map)
        for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(e >> (8 * b)));
    return data;
}

namespace {

using Translation = std::function<std::optional<std::u16string>(const std::u16string &, std::vector<uint32_t> *)>;

// A translation's answer: nothing for text that does not read, else the
// result and, when asked, where each of its characters came from.
void translationReply(const Id &text, const Id &wantLocations, std::mutex &mutex,
                      const std::function<void(Id, Id)> &reply, const Translation &translate) {
    // With nobody to answer, the translator is not called at all.
    if (!reply) return;
    const auto input = textOf(text, kMaxServiceTextBytes);
    // A text that is not a string or is too long gets the same pair of nulls as a translation
    // without a result.
    if (!input) return reply(nullptr, nullptr);
    std::vector<uint32_t> locations;
    const bool want = boolOf(wantLocations);
    // Taken only after the text is checked and converted, so that work does not hold up other
    // calls. It is held until reply returns, so a reply must not call back into this service on
    // the same thread.
    std::lock_guard lock(mutex);
    const auto out = translate(*input, want ? &locations : nullptr);
    // A map goes out only if it was asked for and there is a result. An empty text that translates
    // gives an empty map, not null.
    reply(stringObject(out), want && out ? std::make_shared<QFData>(encodeLocationMap(locations)) : nullptr);
}

}  // namespace

std::vector<uint32_t> decodeLocationMap(const std::vector<uint8_t> &data) {
    std::vector<uint32_t> map;
    // One to three bytes left at the end are ignored: 9 bytes give two entries. The top byte is
    // widened to unsigned before its shift, since 0x80 or more shifted by 24 does not fit a signed
    // int.
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        map.push_back(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (static_cast<uint32_t>(data[i + 3]) << 24));
    return map;
}

PLATFORM_RUNTIME_PROTOCOL(kBrailleTranslatorServiceProtocol) {
    using platform::proxy::typesOf;
    p.instanceMethod("interfaceVersionWithReply:", Requirement::Required, typesOf<void(std::function<void(Id)>)>());
    p.instanceMethod("setActiveTable:reply:", Requirement::Required, typesOf<void(Id, std::function<void(Id, Id)>)>());
    p.instanceMethod("activeTableWithReply:", Requirement::Required, typesOf<void(std::function<void(Id, Id)>)>());
    // Both directions of text translation take the same arguments, so they share one signature.
    const auto translate = typesOf<void(Id, Id, Id, Id, std::function<void(Id, Id)>)>();
    p.instanceMethod("printBrailleForText:contracted:eightDot:locations:reply:", Requirement::Required, translate);
    p.instanceMethod("textForPrintBraille:contracted:eightDot:locations:reply:", Requirement::Required, translate);
    p.instanceMethod("printBrailleForTechnicalText:locations:reply:", Requirement::Required,
                     typesOf<void(Id, Id, std::function<void(Id, Id)>)>());
}

// The protocol a translator bundle's principal class conforms to; its calls
// are the C++ protocol's.
PLATFORM_RUNTIME_PROTOCOL("SCROBrailleTranslatorProtocol") {}

// The selector strings must match those of the service protocol above letter for letter, as the
// two lists are tied together by name only.
PLATFORM_RUNTIME_REGISTER(BrailleTranslatorService) {
    c.method<&BrailleTranslatorService::interfaceVersionWithReply>("interfaceVersionWithReply:");
    c.method<&BrailleTranslatorService::setActiveTableReply>("setActiveTable:reply:");
    c.method<&BrailleTranslatorService::activeTableWithReply>("activeTableWithReply:");
    c.method<&BrailleTranslatorService::printBrailleForTextContractedEightDotLocationsReply>(
        "printBrailleForText:contracted:eightDot:locations:reply:");
    c.method<&BrailleTranslatorService::textForPrintBrailleContractedEightDotLocationsReply>(
        "textForPrintBraille:contracted:eightDot:locations:reply:");
    c.method<&BrailleTranslatorService::printBrailleForTechnicalTextLocationsReply>(
        "printBrailleForTechnicalText:locations:reply:");
    c.conformsTo(kBrailleTranslatorServiceProtocol);
}

std::shared_ptr<proxy::Interface> SCROBrailleTranslatorServiceInterface() {
    return proxy::Interface::createWithProtocolName(kBrailleTranslatorServiceProtocol);
}

// The way to make a usable service: the public default constructor leaves the translator null, and
// the methods do not check for that.
std::shared_ptr<BrailleTranslatorService> BrailleTranslatorService::createWithTranslator(
    Id owner, std::shared_ptr<SCROBrailleTranslatorProtocol> translator) {
    if (!translator) return nullptr;
    auto self = std::make_shared<BrailleTranslatorService>();
    // owner_ is declared before translator_, so on destruction it is released after it and the
    // translator's object outlasts the pointer to its protocol.
    self->owner_ = std::move(owner);
    self->translator_ = std::move(translator);
    return self;
}

bool BrailleTranslatorService::listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                                                 const std::shared_ptr<proxy::Connection> &connection) {
    // Checked before anything is exported, so a refused peer never gets an interface or an object
    // to call.
    if (!connection->hasEntitlement(kBrailleTranslatorClientEntitlement)) {
        logger().error("Refusing %@: it lacks %@", *connection, std::string(kBrailleTranslatorClientEntitlement));
        return false;
    }
    connection->setExportedInterface(SCROBrailleTranslatorServiceInterface());
    // Shares ownership, so the service must itself be held by a shared_ptr, as the factory returns
    // it.
    connection->setExportedObject(shared_from_this());
    return true;
}

// The caller must hold mutex_, so that the three answers belong to one table. A table with
// contracted and technical braille but no eight-dot gives 1 + 4 = 5.
Id BrailleTranslatorService::flags() const {
    const int64_t bits = (translator_->activeTableSupportsContractedBraille() ? 1 : 0) |
                         (translator_->activeTableSupportsEightDotBraille() ? 2 : 0) |
                         (translator_->activeTableSupportsTechnicalBraille() ? 4 : 0);
    return std::make_shared<QFNumber>(bits);
}

void BrailleTranslatorService::interfaceVersionWithReply(std::function<void(Id)> reply) {
    std::lock_guard lock(mutex_);
    if (reply) reply(std::make_shared<QFNumber>(int64_t{translator_->interfaceVersion()}));
}

void BrailleTranslatorService::setActiveTableReply(Id key, std::function<void(Id, Id)> reply) {
    auto name = runtime::cast<QFString>(key);
    std::lock_guard lock(mutex_);
    // A key that is refused here is only logged. The reply still comes and names the table in
    // force, so a caller finds out whether its choice took by comparing keys.
    if (name && name->string().size() <= kMaxServiceTableKeyBytes) translator_->setActiveTable(name->string());
    else logger().error("Refusing a table key that is not a short string");
    // Read back under the same lock as the change, so another caller's change cannot slip in
    // between.
    const auto active = translator_->activeTable();
    if (reply) reply(active ? std::make_shared<QFString>(*active) : nullptr, flags());
}

void BrailleTranslatorService::activeTableWithReply(std::function<void(Id, Id)> reply) {
    std::lock_guard lock(mutex_);
    const auto active = translator_->activeTable();
    if (reply) reply(active ? std::make_shared<QFString>(*active) : nullptr, flags());
}

void BrailleTranslatorService::printBrailleForTextContractedEightDotLocationsReply(Id text, Id contracted, Id eightDot,
                                                                                    Id wantLocations,
                                                                                    std::function<void(Id, Id)> reply) {
    // Capturing by reference is sound because translationReply runs the function before it
    // returns. The two flags are read inside it, so they are not looked at when the text is
    // refused.
    translationReply(text, wantLocations, mutex_, reply, [&](const std::u16string &input, auto *locations) {
        return translator_->printBrailleForTextContractedEightDotLocations(input, boolOf(contracted), boolOf(eightDot),
                                                                          locations);
    });
}

void BrailleTranslatorService::textForPrintBrailleContractedEightDotLocationsReply(Id braille, Id contracted, Id eightDot,
                                                                                    Id wantLocations,
                                                                                    std::function<void(Id, Id)> reply) {
    translationReply(braille, wantLocations, mutex_, reply, [&](const std::u16string &input, auto *locations) {
        return translator_->textForPrintBrailleContractedEightDotLocations(input, boolOf(contracted), boolOf(eightDot),
                                                                          locations);
    });
}

void BrailleTranslatorService::printBrailleForTechnicalTextLocationsReply(Id text, Id wantLocations,
                                                                          std::function<void(Id, Id)> reply) {
    // Technical text has no contracted or eight-dot choice, so only the text and the map go
    // through.
    translationReply(text, wantLocations, mutex_, reply, [&](const std::u16string &input, auto *locations) {
        return translator_->printBrailleForTechnicalTextLocations(input, locations);
    });
}

}  // namespace platform::braillekit
