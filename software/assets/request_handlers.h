#pragma once
// The handlers of the first-generation service, one per served type, each
// run on the work queue by the dispatcher.

#include <map>
#include <memory>
#include <optional>

#include "software/assets/fetch_asset.h"
#include "software/assets/request_dispatch.h"
#include "software/assets/v2/download_manager.h"

namespace software {

// The catalog types whose URL comes from the signed-response server.
bool ASAssetTypeUsesSignedCatalogRequest(const std::string &type);
// The types whose catalog server URL a client may ask for.
bool ASAssetTypeHasBaseURL(const std::string &type);

// The asset a request names: its properties must match an installed or
// catalog entry of its type. Null with the result code otherwise.
FetchAssetRef createAssetFromNBXMessage(const Value &message, int *code);
// Deletes the asset's bundle and its repository entry: 0 or a code.
int _FetchAssetPurgeAssetAndMetadata(const FetchAssetRef &asset);
// The type 13 "Predicate": null (and 15) unless it is a bounded predicate
// of attribute names.
std::optional<ASPredicate> ASPredicateFromArchive(const Value &data);

// A configuration request's "Dictionary": 0 with the values to apply (a
// null value passes and is applied as none), or 16.
int ASValidateDaemonConfig(const Value *options, std::map<std::string, Value> *valid);

// Writes the server URL preference of a type (or the default of every type);
// none removes it.
void FetchAssetServerURL(const std::optional<URL> &url, const std::string *assetType, bool isDefault);

// The client's name for the catalog fetch: its bundle identifier, its
// "application-identifier", its process name, else "UNKNOWN".
std::string ASClientIdentity(const Connection &connection);

void ASInstallRequestHandlers(ASRequestDispatcher &dispatcher, std::shared_ptr<DownloadManager> downloadManager);

}  // namespace software
