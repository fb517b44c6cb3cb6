#pragma once
// Garbage collection: how deletable each installed asset is at a date (its
// deletion priority), how much space could be freed, freeing space up to a
// requested amount, dropping the records of clients that no longer run,
// and retiring assets a newer version replaced.

#include <memory>

#include "software/assets/fetch_asset.h"

namespace software {

int _ASAssetDeletionPriorityAtDate(const FetchAssetRef &asset, Value::Date date);
bool _ASCheckAccessingClients(const FetchAssetRef &asset);
uint64_t ASHandleComputeReclaimableSpace(bool critical, Error *error, double afterInterval);
Value ASHandleComputeReclaimableSpaceReturningInfo(bool critical, Error *error, double afterInterval);
uint64_t ASHandleCollectGarbage(bool critical, int64_t requested, Error *error, double afterInterval);
void ASRemoveDanglingAccess();
void ASMarkAssetObsolete(const std::string &type, const Value &attributes);
void ASSetGarbageCollectionRepository(std::shared_ptr<ASAssetRepository> repository);
void ASSetLastDanglingReferenceCheckDate(const std::optional<Value::Date> &date);

}  // namespace software
