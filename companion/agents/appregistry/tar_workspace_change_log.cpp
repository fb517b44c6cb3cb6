/*
 * Records batches of changes in order, each tagged with an anchor, and answers queries against
 * them. The log's state is a start anchor plus the entries after it, touched only on the log's
 * serial queue: recording and settings are queued, while queries and clearing assert that they
 * already run there. Dropping entries moves the start anchor forward, and that is how a later
 * query can tell that its anchor is too old to be answered. Two further functions store an anchor
 * in the preferences and read it back.
 */
#include "companion/agents/appregistry/tar_workspace_change_log.h"

#include <cstdio>

#include "platform/base/assert.h"
#include "platform/prefs/prefs.h"

namespace companion {

namespace {

std::string address(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace

// ---- Anchor

std::weak_ordering TARWorkspaceChangeLogAnchor::compare(const TARWorkspaceChangeLogAnchor &other) const {
    // The sub-sequence number decides only between equal sequence numbers: (7, 3) comes before (8,
    // 0). Callers check isComparableToAnchor first, since the order means nothing across two
    // UUIDs.
    if (auto c = sequenceNumber_ <=> other.sequenceNumber_; c != 0) return c;
    return subSequenceNumber_ <=> other.subSequenceNumber_;
}

std::string TARWorkspaceChangeLogAnchor::description() const {
    return "<TARWorkspaceChangeLogAnchor: " + address(this) + "; UUID=" + UUID_.string() +
           "; sequenceNumber=" + std::to_string(sequenceNumber_) +
           "; subSequenceNumber=" + std::to_string(subSequenceNumber_) + ">";
}

std::optional<TARWorkspaceChangeLogAnchor> TARReadPersistedAnchor(std::string_view domain) {
    const auto uuidValue = platform::prefs::copyValue(domain, kTARWorkspaceAnchorUUIDKey);
    const auto sequenceValue = platform::prefs::copyValue(domain, kTARWorkspaceAnchorSequenceNumberKey);
    const auto *uuidText = uuidValue.asString();
    const auto sequence = sequenceValue.asUInt();
    if (!uuidText || !sequence) return std::nullopt;
    // Text that does not parse counts as no anchor, just like a missing key.
    const auto uuid = platform::Value::Uuid::fromString(*uuidText);
    if (!uuid) return std::nullopt;
    return TARWorkspaceChangeLogAnchor(*uuid, *sequence);
}

bool TARWritePersistedAnchor(std::string_view domain, const TARWorkspaceChangeLogAnchor &anchor) {
    // The second key is not attempted when the first write fails.
    const bool written =
        platform::prefs::setValue(domain, kTARWorkspaceAnchorUUIDKey, platform::Value(anchor.UUID().string())) &&
        platform::prefs::setValue(domain, kTARWorkspaceAnchorSequenceNumberKey,
                                  platform::Value(anchor.sequenceNumber()));
    // synchronize stands first so that it runs even after a failed write; the other way round, &&
    // would skip it.
    return platform::prefs::synchronize(domain) && written;
}

// ---- Entry

std::string TARWorkspaceChangeLogEntry::description() const {
    return "<TARWorkspaceChangeLogEntry: " + address(this) + "; changeCount=" + std::to_string(changes_.size()) +
           "; anchor=" + anchor_.description() + ">";
}

// ---- Log

TARWorkspaceChangeLog::TARWorkspaceChangeLog(TARWorkspaceChangeLogAnchor anchor)
    : queue_(platform::dispatch::Queue::createSerial("TARWorkspaceChangeLog")), startAnchor_(anchor) {}

void TARWorkspaceChangeLog::assertOnQueue() const { PLATFORM_ASSERT(queue_->isCurrent()); }

void TARWorkspaceChangeLog::performClientWorkWithBlock(const std::function<void()> &block) { queue_->sync(block); }

void TARWorkspaceChangeLog::addChangesUUIDSequenceNumber(TARChanges changes, platform::Value::Uuid uuid,
                                                         uint64_t sequenceNumber) {
    auto self = shared_from_this();
    queue_->async([self, changes = std::move(changes), uuid, sequenceNumber]() mutable {
        const auto last = self->lastAnchor();
        // Batches at an unchanged state are numbered on from the last anchor. After (U, 6, 0), two
        // batches at sequence 7 get (U, 7, 0) and (U, 7, 1); a batch at the very state of the
        // start anchor (U, 7, 0) gets sub-sequence number 1.
        const uint64_t sub = (uuid == last.UUID() && sequenceNumber == last.sequenceNumber())
                                 ? last.subSequenceNumber() + 1
                                 : 0;
        const TARWorkspaceChangeLogAnchor anchor(uuid, sequenceNumber, sub);
        if (uuid != last.UUID()) {
            // Another app database: nothing recorded so far answers for it.
            self->entries_.clear();
            // The batch itself is not recorded either: the log starts empty at its anchor, and an
            // anchor with the old UUID gets a truncated answer from now on.
            self->startAnchor_ = anchor;
            return;
        }
        self->entries_.emplace_back(std::move(changes), anchor);
        // Checked after the append, so with a limit of 1000 it is batch 1001 that empties the log,
        // itself included. The start anchor moves to that batch.
        if (self->entries_.size() > self->maximumEntries_) {
            // No session has succeeded for too long: stop holding changes and
            // let a reset sync send the whole list.
            self->clearAllChanges();
            if (self->overflowHandler_) self->overflowHandler_();
        }
    });
}

TARWorkspaceChangeLogAnchor TARWorkspaceChangeLog::lastAnchor() const {
    assertOnQueue();
    return entries_.empty() ? startAnchor_ : entries_.back().anchor();
}

TARWorkspaceChangeLogAnchor TARWorkspaceChangeLog::startAnchor() const {
    assertOnQueue();
    return startAnchor_;
}

const std::vector<TARWorkspaceChangeLogEntry> &TARWorkspaceChangeLog::entries() const {
    assertOnQueue();
    return entries_;
}

TARWorkspaceChangeLogResult TARWorkspaceChangeLog::changesSinceAnchor(
    const std::optional<TARWorkspaceChangeLogAnchor> &anchor) const {
    assertOnQueue();
    const auto last = lastAnchor();
    // An anchor equal to the start can still be answered. A persisted anchor comes back with
    // sub-sequence number 0, so once the start has moved to (U, 7, 3) a stored (U, 7) lies before
    // it and the answer is truncated.
    if (!anchor || !startAnchor_.isComparableToAnchor(*anchor) || startAnchor_.compare(*anchor) > 0)
        return TARWorkspaceChangeLogResult(std::nullopt, last, true);
    size_t first = 0;
    while (first < entries_.size() && entries_[first].anchor().compare(*anchor) < 0) ++first;
    // Batches are joined in recorded order without merging, so an app changed twice appears twice.
    // With no batch to add, the result holds an empty list, which is distinct from the missing
    // list of a truncated answer.
    TARChanges changes;
    for (size_t i = first; i < entries_.size(); ++i)
        changes.insert(changes.end(), entries_[i].changes().begin(), entries_[i].changes().end());
    return TARWorkspaceChangeLogResult(std::move(changes), last, false);
}

void TARWorkspaceChangeLog::clearChangesUpToAnchor(const std::optional<TARWorkspaceChangeLogAnchor> &anchor) {
    assertOnQueue();
    // At or before the start there is nothing left to drop, and the start must not move backwards.
    if (!anchor || !anchor->isComparableToAnchor(startAnchor_) || anchor->compare(startAnchor_) <= 0) return;
    if (entries_.empty()) return;
    size_t i = 0;
    while (i < entries_.size() && entries_[i].anchor().compare(*anchor) <= 0) ++i;
    if (i == entries_.size()) {
        clearAllChanges();
    } else if (i > 0) {
        // The start becomes the anchor of the last dropped entry, not the one passed in. With
        // entries at 6, 7 and 9, clearing up to 8 drops two and leaves the start at 7. It is read
        // before the erase, which would destroy that entry.
        startAnchor_ = entries_[i - 1].anchor();
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TARWorkspaceChangeLog::clearAllChanges() {
    assertOnQueue();
    // Must come before the clear, because lastAnchor() reads the last entry; afterwards it would
    // return the old start.
    startAnchor_ = lastAnchor();
    entries_.clear();
}

void TARWorkspaceChangeLog::setMaximumEntries(size_t maximum) {
    auto self = shared_from_this();
    // A lower limit does not trim the log at once; it is applied when the next batch is recorded.
    queue_->async([self, maximum] { self->maximumEntries_ = maximum; });
}

void TARWorkspaceChangeLog::setOverflowHandler(std::function<void()> handler) {
    auto self = shared_from_this();
    // The handler later runs on the log's queue, so it must not call performClientWorkWithBlock.
    queue_->async([self, handler = std::move(handler)]() mutable { self->overflowHandler_ = std::move(handler); });
}

}  // namespace companion
