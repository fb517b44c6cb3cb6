#pragma once
// The country code and the civic address of the device's position for the
// telephony daemon: a coordinate is reverse-geocoded by the map service and
// the country, state, city and postal code are given to the telephony
// service; without an answer within the time-out (10 s) the country code
// of the shared country configuration goes alone. Everything runs on the
// main queue. Only the latest request waits: an answer to an earlier one
// is dropped, and the latest gets exactly one answer or its time-out.

#include <chrono>
#include <string>

namespace telephony {

inline constexpr const char *kCivicClientName = "cellsidecar";
inline constexpr std::chrono::seconds kCountryCodeTimeout{10};

// Starts a request (on the main queue's thread).
void RequestCivicInfoFromLatitudeLongitude(double latitude, double longitude);
std::string CopyCurrentCountryCode();
// Registers the identifier exception and sets the civic information on the
// telephony service.
void SendCivicInfo(const std::string &countryCode, const std::string &state, const std::string &city,
                   const std::string &postalCode);
// Tests: a shorter time-out.
void CountryCodeSetTimeout(std::chrono::milliseconds timeout);

}  // namespace telephony
