// What the second generation reads from disk: the input becomes the stored
// catalog of a type, an installed asset's Info.plist, a required asset's
// Info.plist and an analytics retry file; then every kind of query runs and
// the retry folder is merged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/paths/paths.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/v2/asset_query.h"
#include "software/assets/v2/download_manager.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;

void put(const std::string &devicePath, const uint8_t *data, size_t size) {
    const std::string path = platform::paths::resolve(devicePath);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    static auto manager = software::DownloadManager::create();
    const std::string type = "com.ovrin.FetchAsset.Fuzz";
    const std::string id(40, 'a');
    put(software::catalogPathForAssetType(type), data, size);
    put(software::assetBundleURLInDirectory(software::kFetchAssetV2Path, type, id) + "/Info.plist", data, size);
    put(software::assetBundleURLInDirectory(software::kRequiredByOsPath, type, std::string(40, 'b')) + "/Info.plist",
        data, size);
    put("/var/FetchAsset/AssetsV2/SplunkRecords/SplunkRetry/retry", data, size);
    for (uint64_t kind : {0, 1, 2})
        for (bool augment : {false, true})
            (void)software::answerAssetQuery(Value(Value::Dictionary{{"AssetType", Value(type)},
                                                                     {"returnAssetTypes", Value(kind)},
                                                                     {"AugmentQueryResultsState", Value(augment)}}));
    std::map<std::string, Value> incoming;
    Value::Array out;
    (void)manager->addInFailedJobsFinalEvents(incoming, out);
    (void)software::parseStagedFileName(std::string(reinterpret_cast<const char *>(data), std::min<size_t>(size, 256)));
    return 0;
}
