/*
 * Turns a coordinate into a country code, state, city and postal code and pushes them to the
 * telephony service over a short-lived connection. A request takes a number, arms a timer and
 * starts the geocoder; whichever of the two first finds its number still in waitingFor clears it
 * and sends, and the other then finds a mismatch and stops. That hand-over has no lock, so it
 * holds only while the timer and the geocoder's callback both run on the main queue.
 */
#include "telephony/cellhelpers/country_code.h"

#include <cmath>
#include <cstdint>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/maps/geocoder.h"

namespace telephony {

using platform::Value;
using platform::log::kPriorityError;
using platform::log::kPriorityNotice;

namespace {

constexpr const char *kTelephonyService = "com.ovrin.corvel-telephonyd";

// Main queue only. The request now waited for (0: none).
uint64_t waitingFor = 0;
// Incremented before use, so the first request is 1 and 0 stays free to mean none.
uint64_t lastRequest = 0;
// Read when a request starts; a timer already armed keeps its old length.
std::chrono::milliseconds timeout = kCountryCodeTimeout;

// The bounds are inclusive, so the poles and both ends of the longitude range count as
// coordinates.
bool isCoordinate(double latitude, double longitude) {
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90 && latitude <= 90 &&
           longitude >= -180 && longitude <= 180;
}

// The three address parts go out as empty strings, and the country code may be empty as well.
void sendCountryCodeAlone() { SendCivicInfo(CopyCurrentCountryCode(), "", "", ""); }

void completed(uint64_t request, const std::vector<platform::maps::MapItem> &items,
               const std::optional<platform::Error> &error) {
    // Reached when the time-out has already fired or a newer request has replaced this one; in
    // both cases the sending is left to the other side.
    if (waitingFor != request) {
        platform::log::syslog(kPriorityError,
                              "_RequestCivicInfoFromLatitudeLongitude wasn't waiting for response from GEO");
        return;
    }
    // Cleared before sending, so this request's timer finds a mismatch and does not send a second
    // time.
    waitingFor = 0;
    std::string country, state, city, postal;
    if (error) {
        platform::log::syslog(kPriorityError, "_RequestCivicInfoFromLatitudeLongitude error: (%s)",
                              error->description());
        platform::log::syslog(kPriorityError, "_RequestCivicInfoFromLatitudeLongitude didn't get any mapItems\n");
    } else if (items.empty()) {
        platform::log::syslog(kPriorityError, "_RequestCivicInfoFromLatitudeLongitude didn't get any mapItems\n");
    } else {
        platform::log::syslog(kPriorityNotice, "_RequestCivicInfoFromLatitudeLongitude mapItems: (%lu)", items.size());
        // Only the first item is used, however many come back.
        const platform::maps::MapItem &item = items.front();
        if (!item.valid) {
            platform::log::syslog(kPriorityError, "_RequestCivicInfoLatitudeLongitude NULL mapItem \n");
        } else if (!item.address) {
            platform::log::syslog(kPriorityError,
                                  "_RequestCivicInfoLatitudeLongitude mapItem didn't get a structured address");
        } else {
            const auto &a = *item.address;
            // Each part is optional by itself; one that is missing stays an empty string and is
            // sent that way.
            if (a.countryCode) {
                country = *a.countryCode;
                platform::log::syslog(kPriorityNotice, "_RequestCivicInfoFromLatitudeLongitude country code: %s", country);
            }
            if (a.administrativeArea) {
                state = *a.administrativeArea;
                platform::log::syslog(kPriorityNotice, "_RequestCivicInfoFromLatitudeLongitude state: %s", state);
            }
            if (a.locality) {
                city = *a.locality;
                platform::log::syslog(kPriorityNotice, "_RequestCivicInfoFromLatitudeLongitude city: %s", city);
            }
            if (a.postCode) {
                postal = *a.postCode;
                platform::log::syslog(kPriorityNotice, "_RequestCivicInfoFromLatitudeLongitude postal code: %s", postal);
            }
        }
    }
    // Catches every way to end up without a country: an error, no items, an invalid item, no
    // address or an address lacking the code. A state or city that was found still goes along with
    // the fallback code.
    if (country.empty()) country = CopyCurrentCountryCode();
    SendCivicInfo(country, state, city, postal);
}

}  // namespace

void CountryCodeSetTimeout(std::chrono::milliseconds t) { timeout = t; }

std::string CopyCurrentCountryCode() {
    std::string code = platform::maps::currentCountryCode();
    if (code.empty())
        platform::log::syslog(kPriorityError, "Didn't get valid country code from GeoService.\n");
    return code;
}

void RequestCivicInfoFromLatitudeLongitude(double latitude, double longitude) {
    platform::log::syslog(kPriorityError, "server_TelvaneMobileHelperRequestCountryCodeFromLocation \n");
    auto main = platform::dispatch::Queue::main();
    // (0, 0), or no coordinate at all: the country code alone.
    if ((latitude == 0 && longitude == 0) || !isCoordinate(latitude, longitude)) {
        // Queued rather than called, because sending blocks and the caller should get control back
        // first.
        main->async([] { sendCountryCodeAlone(); });
        return;
    }
    const uint64_t request = ++lastRequest;
    // Replaces an earlier request: if 1 was waiting and this is 2, both the timer and the answer
    // of 1 now find a mismatch. It is set before the geocoder starts, so even an immediate answer
    // finds its number.
    waitingFor = request;
    // The timer is not cancelled when an answer arrives; it fires anyway and the number check
    // turns it into nothing.
    main->after(timeout, [request] {
        if (waitingFor != request) return;
        waitingFor = 0;
        sendCountryCodeAlone();
    });
    platform::maps::reverseGeocode(latitude, longitude,
                                   [request](std::vector<platform::maps::MapItem> items,
                                             std::optional<platform::Error> error) { completed(request, items, error); });
}

// Blocks the calling thread for two round trips, each given a limit of 5 seconds, so a silent
// service can hold the main queue for about ten.
void SendCivicInfo(const std::string &countryCode, const std::string &state, const std::string &city,
                   const std::string &postalCode) {
    auto connection = platform::ipc::Connection::createForService(kTelephonyService, nullptr);
    if (!connection) {
        platform::log::syslog(kPriorityError,
                              "sendCivicInfoToSondrix to Telvane failed, could not open SondrixServerConnection");
        return;
    }
    // The handler only logs; results are read from the synchronous replies.
    connection->setEventHandler(
        [](const Value &) { platform::log::syslog(kPriorityNotice, "_ServerConnectionCallback for cellsidecar"); });
    connection->activate();
    const auto limit = std::chrono::seconds(5);
    // The reply to the registration is not examined, so the civic information is sent whatever
    // comes back.
    Value exception = connection->sendWithReplySync(
        Value(Value::Dictionary{{"Operation", Value("RegisterIdentifierException")}, {"Client", Value(kCivicClientName)}}),
        limit);
    (void)exception;
    Value answer = connection->sendWithReplySync(Value(Value::Dictionary{{"Operation", Value("SetCivicInfo")},
                                                                         {"Client", Value(kCivicClientName)},
                                                                         {"CountryCode", Value(countryCode)},
                                                                         {"State", Value(state)},
                                                                         {"City", Value(city)},
                                                                         {"PostalCode", Value(postalCode)}}),
                                                 limit);
    // The logged number tells the failures apart: 1 is an error of the connection, 2 an answer in
    // which the service put an "Error" entry.
    const Value *failure = answer.get("Error");
    if (platform::ipc::isErrorEvent(answer) || failure)
        platform::log::syslog(kPriorityNotice, "sendCivicInfoToSondrix failed civic info to Telvane due to error: %d",
                              platform::ipc::isErrorEvent(answer) ? 1 : 2);
    else
        platform::log::syslog(kPriorityNotice, "sendCivicInfoToSondrix sent civic info to Telvane successfully");
    connection->cancel();
}

}  // namespace telephony
