#pragma once
// The workspace change log: the batches of app changes recorded since a
// start anchor, so that a delta sync sends only what changed since the
// phone's last successful sync. An anchor the log cannot answer for (another
// app database, or one before the log's start) gives a truncated answer and
// the caller falls back to a reset sync.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/companionsync/sy_types.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace companion {

// A state of the application workspace: its knowledge UUID, its knowledge
// sequence number, and a sub-sequence number telling apart batches recorded
// at the same state. Immutable.
class TARWorkspaceChangeLogAnchor {
  public:
    TARWorkspaceChangeLogAnchor(platform::Value::Uuid uuid, uint64_t sequenceNumber, uint64_t subSequenceNumber = 0)
        : UUID_(uuid), sequenceNumber_(sequenceNumber), subSequenceNumber_(subSequenceNumber) {}

    const platform::Value::Uuid &UUID() const { return UUID_; }
    uint64_t sequenceNumber() const { return sequenceNumber_; }
    uint64_t subSequenceNumber() const { return subSequenceNumber_; }

    // The two UUIDs are equal.
    bool isComparableToAnchor(const TARWorkspaceChangeLogAnchor &other) const { return UUID_ == other.UUID_; }
    // By sequence number, then sub-sequence number; the UUID is not looked at.
    std::weak_ordering compare(const TARWorkspaceChangeLogAnchor &other) const;
    bool operator==(const TARWorkspaceChangeLogAnchor &) const = default;

    std::string description() const;

  private:
    platform::Value::Uuid UUID_;
    uint64_t sequenceNumber_;
    uint64_t subSequenceNumber_;
};

// The preference keys of the last synced anchor.
inline constexpr const char *kTARWorkspaceAnchorUUIDKey = "TARApplicationWorkspaceObserverLSUUID";
inline constexpr const char *kTARWorkspaceAnchorSequenceNumberKey = "TARApplicationWorkspaceObserverLSSequenceNumber";

// The anchor persisted in the preference domain, with sub-sequence number 0;
// none unless both keys are there and the UUID text parses.
std::optional<TARWorkspaceChangeLogAnchor> TARReadPersistedAnchor(std::string_view domain);
// Writes both keys and synchronises the domain; false when a write fails.
bool TARWritePersistedAnchor(std::string_view domain, const TARWorkspaceChangeLogAnchor &anchor);

using TARChanges = std::vector<std::shared_ptr<platform::companionsync::SYChange>>;

// One recorded batch.
class TARWorkspaceChangeLogEntry {
  public:
    TARWorkspaceChangeLogEntry(TARChanges changes, TARWorkspaceChangeLogAnchor anchor)
        : changes_(std::move(changes)), anchor_(anchor) {}
    const TARChanges &changes() const { return changes_; }
    const TARWorkspaceChangeLogAnchor &anchor() const { return anchor_; }
    std::string description() const;

  private:
    TARChanges changes_;
    TARWorkspaceChangeLogAnchor anchor_;
};

// The answer to a query: no changes when truncated.
class TARWorkspaceChangeLogResult {
  public:
    TARWorkspaceChangeLogResult(std::optional<TARChanges> changes, TARWorkspaceChangeLogAnchor anchor, bool truncated)
        : changes_(std::move(changes)), anchor_(anchor), truncated_(truncated) {}
    const std::optional<TARChanges> &changes() const { return changes_; }
    const TARWorkspaceChangeLogAnchor &anchor() const { return anchor_; }
    bool isTruncated() const { return truncated_; }

  private:
    std::optional<TARChanges> changes_;
    TARWorkspaceChangeLogAnchor anchor_;
    bool truncated_;
};

// Held by a shared_ptr: recorded batches keep the log alive until they run.
class TARWorkspaceChangeLog : public std::enable_shared_from_this<TARWorkspaceChangeLog> {
  public:
    // Past this many entries, a log that no session has cleared is emptied
    // and the overflow handler asks for a reset sync.
    static constexpr size_t kDefaultMaximumEntries = 1000;

    explicit TARWorkspaceChangeLog(TARWorkspaceChangeLogAnchor anchor);

    // Runs the closure on the log's queue and waits for it; never call it
    // from that queue.
    void performClientWorkWithBlock(const std::function<void()> &block);
    // Records one batch later on the log's queue; callable from any thread.
    void addChangesUUIDSequenceNumber(TARChanges changes, platform::Value::Uuid uuid, uint64_t sequenceNumber);

    // Queue-bound: called off the log's queue they stop the process.
    TARWorkspaceChangeLogAnchor lastAnchor() const;
    TARWorkspaceChangeLogResult changesSinceAnchor(const std::optional<TARWorkspaceChangeLogAnchor> &anchor) const;
    void clearChangesUpToAnchor(const std::optional<TARWorkspaceChangeLogAnchor> &anchor);
    void clearAllChanges();
    TARWorkspaceChangeLogAnchor startAnchor() const;
    const std::vector<TARWorkspaceChangeLogEntry> &entries() const;

    // The entry limit and what to call (on the log's queue) when it is passed.
    void setMaximumEntries(size_t maximum);
    void setOverflowHandler(std::function<void()> handler);

    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }

  private:
    void assertOnQueue() const;

    std::shared_ptr<platform::dispatch::Queue> queue_;
    // Owned by queue_.
    TARWorkspaceChangeLogAnchor startAnchor_;
    std::vector<TARWorkspaceChangeLogEntry> entries_;
    size_t maximumEntries_ = kDefaultMaximumEntries;
    std::function<void()> overflowHandler_;
};

}  // namespace companion
