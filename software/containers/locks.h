#pragma once
// HSMLocks: reader/writer locks per container identifier, and one lock over
// all identifiers. Writers of the all-identifiers lock exclude everything;
// its readers exclude only identifier writers. Several identifiers are
// locked in ascending order and released in descending order, so requests
// that lock overlapping sets never deadlock. A wrong argument type or a
// broken invariant stops the daemon.

#include <string>
#include <vector>

#include "platform/value/value.h"

namespace software {

void _lock_identifier(const std::string &identifier, bool forWriting);
void _lock_identifier(const std::vector<std::string> &identifiers, bool forWriting);
// A string or an array (a non-string element sorts equal to everything);
// any other value aborts with "Unknown parameter type!".
void _lock_identifier(const platform::Value &identifiers, bool forWriting);
void unlock_identifier(const std::string &identifier);
void unlock_identifier(const std::vector<std::string> &identifiers);
void unlock_identifier(const platform::Value &identifiers);

void take_one_lock(const std::string &identifier, bool forWriting);
void unlock_one_lock(const std::string &identifier);

void _lock_all_identifiers(bool forWriting);
void unlock_all_identifiers();

// What the lock state holds now (tests).
struct HSMLockCounts {
    int allReaderWriterState = 0;
    unsigned identifierWriterCount = 0;
    unsigned identifierReaderCount = 0;
    size_t liveRecords = 0;
};
HSMLockCounts HSMLockCountsNow();

// Holds the all-identifiers lock for its lifetime.
class HSMAllIdentifiersLock {
  public:
    HSMAllIdentifiersLock(bool forWriting, bool take = true) : held_(take) {
        if (held_) _lock_all_identifiers(forWriting);
    }
    ~HSMAllIdentifiersLock() {
        if (held_) unlock_all_identifiers();
    }
    HSMAllIdentifiersLock(const HSMAllIdentifiersLock &) = delete;
    HSMAllIdentifiersLock &operator=(const HSMAllIdentifiersLock &) = delete;

  private:
    bool held_;
};

}  // namespace software
