#pragma once
// Matching dictionaries: which registry entries a dictionary describes.
//
//   IOProviderClass   the entry's class is this class or inherits from it
//   IONameMatch       the entry's name equals the string (or one of an array)
//   IOPropertyMatch   a dictionary whose every pair equals the entry's
//                     property of that key, or an array of such (any one)
//   IOResourceMatch   the entry is the resources entry and has this resource
//   IORegistryEntryID the entry's ID
//   any other key     the entry's property of that name equals the value
//
// Every key must hold for a match; an empty dictionary matches everything.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace platform::devreg {

// What matching reads of an entry.
struct MatchView {
    uint64_t id = 0;
    std::string name;
    // The class and its superclasses, most derived first.
    const std::vector<std::string> *classes = nullptr;
    const Value::Dictionary *properties = nullptr;
};

// False for a dictionary no entry could satisfy by its form (not a
// dictionary, a class or name key that is not a string, a property match
// that is not a dictionary or array of dictionaries).
bool isValidMatching(const Value &matching);

bool matches(const Value &matching, const MatchView &entry);

bool conformsTo(const std::vector<std::string> &classes, std::string_view className);

}  // namespace platform::devreg
