// The locales answer: the system's languages, locale identifiers and
// calendars, the non-Gregorian default calendars by country and the
// numbering systems of locales that have more than one. Rebuilt for every
// request.

#include <set>

#include "companion/settings/tss_server.h"
#include "platform/locale/locale.h"

namespace companion {

namespace {

std::string joined(const std::vector<std::string> &list) {
    std::string out = "(";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out + ")";
}

template <class T>
std::string described(const std::vector<std::shared_ptr<T>> &list) {
    platform::Value::Array a;
    for (const auto &e : list)
        if (e) a.push_back(e->dictionaryRepresentation());
    return platform::Value(std::move(a)).description();
}

template <class F, class... A>
auto call(const F &f, const A &...args) -> decltype(f(args...)) {
    if (!f) return {};
    return f(args...);
}

}  // namespace

std::vector<std::shared_ptr<TSSLocalesInfoRespMsgNumberingSystemsForLocale>> TSSQuibServer::numberingSystems() const {
    std::vector<std::shared_ptr<TSSLocalesInfoRespMsgNumberingSystemsForLocale>> result;
    for (const std::string &identifier : call(device_.availableLocaleIdentifiers)) {
        auto systems = call(device_.numberingSystemsForLocaleID, identifier);
        if (systems.size() < 2) continue;
        auto entry = std::make_shared<TSSLocalesInfoRespMsgNumberingSystemsForLocale>();
        entry->setLocaleIdentifier(identifier);
        entry->setNumberingSystems(std::move(systems));
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<std::shared_ptr<TSSLocalesInfoRespMsgDefaultCal>> TSSQuibServer::defaultCalendars() const {
    std::vector<std::shared_ptr<TSSLocalesInfoRespMsgDefaultCal>> result;
    std::set<std::string> seen;
    for (const std::string &identifier : call(device_.availableLocaleIdentifiers)) {
        const auto components = call(device_.componentsFromLocaleIdentifier, identifier);
        const auto country = components.find(platform::locale::kLocaleCountryCode);
        if (country == components.end() || !country->second.isString()) continue;
        const std::string &code = *country->second.asString();
        // The first locale of a country decides it, whatever its calendar.
        if (!seen.insert(code).second) continue;
        const auto calendar = call(device_.defaultCalendarForLocaleID, identifier);
        if (!calendar || *calendar == platform::locale::kGregorianCalendar) continue;
        auto entry = std::make_shared<TSSLocalesInfoRespMsgDefaultCal>();
        entry->setLocale("*_" + code);
        entry->setCalendar(*calendar);
        result.push_back(std::move(entry));
    }
    return result;
}

void TSSQuibServer::handleLocalesInfoReqMsg(const TSSProtobuf &protobuf) {
    const auto &context = protobuf->context();
    log().notice("rlyProtobuf: (%p); outgoingResponseIdentifier: (%s)", static_cast<const void *>(protobuf.get()),
                 context ? context->outgoingResponseIdentifier() : std::string());
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSLocalesInfoReqMsg>(
        protobuf, localesInfoQueue_,
        [self](const std::shared_ptr<TSSLocalesInfoReqMsg> &, const std::string &responseIdentifier) {
            const TSSDevicePort &device = self->device_;
            TSSLocalesInfoRespMsg response;
            response.setSystemLanguages(call(device.systemLanguages));
            response.setLocaleIdentifiers(call(device.availableLocaleIdentifiers));
            response.setSupportedCalendars(call(device.supportedCalendars));
            response.setNumberingSystems(self->numberingSystems());
            response.setDefaultCalendars(self->defaultCalendars());
            const std::string build = systemBuildVersion();
            if (!build.empty()) response.setBuildVersion(build);
            log().notice("Replying:");
            log().notice("- Build version: %s", build);
            log().notice("- System languages: %s", joined(response.systemLanguages()));
            log().notice("- Local identifiers: %s", joined(response.localeIdentifiers()));
            log().notice("- Supported calendars: %s", joined(response.supportedCalendars()));
            log().notice("- Numbering systems: %s", described(response.numberingSystems()));
            log().notice("- Default calendars: %s", described(response.defaultCalendars()));
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

}  // namespace companion
