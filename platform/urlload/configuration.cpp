/*
 * Builds the starting configurations as plain values, so a change to one touches no other.
 */
#include "platform/urlload/configuration.h"

#include "platform/base/format.h"

namespace platform::urlload {

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() { return {}; }

// Gives the same values as the default one, since sessions store nothing that this one would have
// to leave out.
URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() { return {}; }

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
    URLSessionConfiguration c;
    c.identifier = std::move(identifier);
    c.isBackground = true;
    // The other two factories leave this false, so their tasks fail at once without a network.
    c.waitsForConnectivity = true;
    return c;
}

std::string URLSessionConfiguration::description() const {
    return platform::format("<URLSessionConfiguration%s%s%s cellular=%d>", isBackground ? " background " : "",
                            identifier, discretionary ? " discretionary" : "", allowsCellularAccess);
}

}  // namespace platform::urlload
