#include "telephony/calllog/privacy_pruner.h"

#include <chrono>

#include "platform/archive/predicate.h"
#include "platform/callhistory/call_history.h"
#include "platform/ipc/lifecycle.h"
#include "platform/notify/distributed.h"

namespace telephony {

namespace ch = platform::callhistory;
namespace ar = platform::archive;
namespace in = platform::intents;
using platform::Value;

namespace {

using Op = ar::QFComparisonPredicate::Operator;

std::shared_ptr<ar::QFPredicate> compare(const char *key, Value value, Op op) {
    return std::make_shared<ar::QFComparisonPredicate>(ar::QFExpression::expressionForKeyPath(key),
                                                      ar::QFExpression::expressionForConstantValue(std::move(value)),
                                                      op);
}

std::shared_ptr<ar::QFPredicate> vidoraOfCategory(uint64_t category) {
    return std::make_shared<ar::QFCompoundPredicate>(
        ar::QFCompoundPredicate::Type::kAnd,
        std::vector<std::shared_ptr<ar::QFPredicate>>{
            compare(ch::kCHCallRecordServiceProviderKey, Value(ch::kCHServiceProviderVidora), Op::kEqualTo),
            compare(ch::kCHCallRecordCallCategoryKey, Value(category), Op::kEqualTo)});
}

const platform::log::Handle &intentLog() {
    static const platform::log::Handle handle(ch::kCallHistoryLogSubsystem, "intent");
    return handle;
}

}  // namespace

CallHistoryDBPrivacyPruner::CallHistoryDBPrivacyPruner(std::shared_ptr<ch::CallHistoryDBClientHandle> handle)
    : CHSynchronizedLoggable("CallHistoryDBPrivacyPruner"), dbHandle_(std::move(handle)) {}

std::shared_ptr<CallHistoryDBPrivacyPruner> CallHistoryDBPrivacyPruner::initWithDBHandle(
    std::shared_ptr<ch::CallHistoryDBClientHandle> handle) {
    std::shared_ptr<CallHistoryDBPrivacyPruner> pruner(new CallHistoryDBPrivacyPruner(std::move(handle)));
    pruner->registerForNotifications();
    pruner->prune();
    return pruner;
}

CallHistoryDBPrivacyPruner::~CallHistoryDBPrivacyPruner() {
    if (uint64_t observer = observer_.exchange(0)) platform::notify::DistributedCenter::defaultCenter().removeObserver(observer);
}

void CallHistoryDBPrivacyPruner::invalidate() {
    invalidated_ = true;
    if (uint64_t observer = observer_.exchange(0)) platform::notify::DistributedCenter::defaultCenter().removeObserver(observer);
    // A prune already running ends before this returns; later ones return at once.
    executeSync([] {});
}

void CallHistoryDBPrivacyPruner::registerForNotifications() {
    std::weak_ptr<CallHistoryDBPrivacyPruner> weak = shared_from_this();
    observer_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
        ch::kCallHistoryCallRecordInsertedNotification, nullptr, [weak](const platform::notify::Notification &) {
            if (auto self = weak.lock()) self->prune();
        });
}

void CallHistoryDBPrivacyPruner::prune() {
    std::weak_ptr<CallHistoryDBPrivacyPruner> weak = shared_from_this();
    execute([weak] {
        auto self = weak.lock();
        if (!self || self->invalidated_) return;
        self->logHandle().notice("Pruning call history database");
        platform::ipc::Transaction transaction;
        self->pruneSync();
    });
}

std::optional<uint64_t> CallHistoryDBPrivacyPruner::pruneSync() {
    const auto vdAudio = vidoraOfCategory(ch::kCHCallCategoryAudio);
    const auto vdVideo = vidoraOfCategory(ch::kCHCallCategoryVideo);
    const auto others = compare(ch::kCHCallRecordServiceProviderKey, Value(ch::kCHServiceProviderVidora), Op::kNotEqualTo);
    std::optional<uint64_t> deleted;
    bool looked = true;
    platform::Error error;
    // What is visible and what goes are decided in one write transaction: a
    // call stored between the fetches and the delete would go unseen.
    dbHandle_->performInWriteTransaction([&] {
        std::vector<std::optional<ch::CallHistoryDBClientHandle::Calls>> found;
        for (const auto &predicate : {vdAudio, vdVideo, others}) {
            found.push_back(dbHandle_->fetchCallsWithPredicate(*predicate, &error));
            if (!found.back()) {
                // Without the visible calls, everything would look invisible.
                logHandle().error("Could not fetch the visible calls, not pruning: %s", error.description());
                looked = false;
                return;
            }
        }
        logHandle().notice("VD audio calls visible to user: %lu", static_cast<unsigned long>(found[0]->size()));
        logHandle().notice("VD video calls visible to user: %lu", static_cast<unsigned long>(found[1]->size()));
        logHandle().notice("Non VD calls visible to user: %lu", static_cast<unsigned long>(found[2]->size()));
        Value::Array visible;
        for (const auto &calls : found)
            for (const auto &call : *calls)
                if (!call->uniqueId().empty()) visible.push_back(call->uniqueId());
        ar::QFCompoundPredicate notVisible(
            ar::QFCompoundPredicate::Type::kNot,
            {compare(ch::kCHCallRecordUniqueIdKey, Value(std::move(visible)), Op::kIn)});
        deleted = dbHandle_->deleteCallsWithPredicateErrorSave(notVisible, &error, false);
    });
    // Ends the transaction, whatever the block did.
    if (!dbHandle_->saveDatabase(looked && deleted ? &error : nullptr)) deleted.reset();
    if (!looked) return std::nullopt;
    logHandle().notice("Successfully pruned %lu calls from database result: %s",
                       static_cast<unsigned long>(deleted.value_or(0)), deleted ? "YES" : "NO");
    return deleted;
}

std::optional<in::INInteraction> CHInteraction::interactionForCall(const ch::CHRecentCall &call, double now) {
    if (call.mediaType() == ch::kCHMediaTypeVideo) {
        intentLog().error("Cannot create intent for video type");
        return std::nullopt;
    }
    if (call.mediaType() != ch::kCHMediaTypeAudio) {
        intentLog().error("Cannot create intent for unknown media type");
        return std::nullopt;
    }
    in::INStartAudioCallIntent intent;
    intent.contacts.push_back({call.callerId().value_or(""), call.callerIdForDisplay().value_or(""),
                               call.contactIdentifier().value_or("")});
    const std::string provider = call.serviceProvider().value_or("");
    intent.preferredCallProvider = provider == ch::kCHServiceProviderVidora     ? in::INPreferredCallProviderVidora
                                   : provider == ch::kCHServiceProviderTelephony ? in::INPreferredCallProviderTelephony
                                                                                 : in::INPreferredCallProviderUnknown;
    in::INInteraction interaction(std::move(intent));
    if (call.callStatus() & 0x12)
        interaction.setDirection(in::INInteractionDirectionOutgoing);
    else if (call.callStatus() & 0x0D)
        interaction.setDirection(in::INInteractionDirectionIncoming);
    else
        intentLog().notice("Unknown call direction: 0x%x", call.callStatus());
    interaction.setIntentHandlingStatus(in::INIntentHandlingStatusSuccess);
    interaction.setIdentifier(call.uniqueId());
    if (call.timeToEstablish()) {
        double length = call.duration() + *call.timeToEstablish();
        interaction.setDateInterval(in::INDateInterval{now - length, length});
    }
    return interaction;
}

void CHInteraction::donateCallHistoryInteractionWithCall(const ch::CHRecentCall &call) {
    intentLog().notice("Adding interaction for call %s", call.uniqueId());
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto interaction = interactionForCall(call, now);
    if (!interaction) return;
    std::string id = call.uniqueId();
    std::string description = interaction->description();
    interaction->donateInteractionWithCompletion([id, description](const std::optional<platform::Error> &error) {
        if (error)
            intentLog().error("Could not donate interaction for call %s: %s", id, error->description());
        else
            intentLog().notice("Successfully donated interaction %s for call %s", description, id);
    });
}

void CHInteraction::deleteInteractionWithCall(const std::string &identifier) {
    in::INInteraction::deleteInteractionsWithIdentifiersCompletion(
        {identifier}, [identifier](const std::optional<platform::Error> &error) {
            if (error)
                intentLog().error("Deleting interaction for call %s failed: %s", identifier, error->description());
            else
                intentLog().notice("Deleting interaction for call %s success", identifier);
        });
}

void CHInteraction::deleteInteractionWithCalls(const std::vector<std::string> &identifiers) {
    for (const auto &identifier : identifiers) deleteInteractionWithCall(identifier);
}

}  // namespace telephony
