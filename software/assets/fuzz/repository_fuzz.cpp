// Repository files as they may be found on disk: the bytes become a type's
// installed-asset list and cached catalog, and the repository reads,
// queries, enumerates and migrates them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "software/assets/asset_repository.h"
#include "software/assets/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace fs = std::filesystem;
    // fuzzRoot() is made once per process, so every input shares this folder.
    const std::string root = software::fuzzing::fuzzRoot() + "/repo";
    // Removes what the previous input left, including anything the migration wrote; otherwise a
    // result would depend on the inputs before it.
    fs::remove_all(root);
    // The folder and both file names are the type queried below with its dots turned into
    // underscores. Change them together, or the repository is asked about a type that has no
    // files.
    const std::string dir = root + "/com_ovrin_FetchAsset_F";
    fs::create_directories(dir);
    // Rounds down, so the catalog gets the odd byte: 5 bytes give 2 to the plist and 3 to the xml.
    const size_t half = size / 2;
    std::ofstream(dir + "/com_ovrin_FetchAsset_F.plist", std::ios::binary).write(reinterpret_cast<const char *>(data), std::streamsize(half));
    std::ofstream(dir + "/com_ovrin_FetchAsset_F.xml", std::ios::binary)
        .write(reinterpret_cast<const char *>(data + half), std::streamsize(size - half));
    auto repo = software::ASAssetRepository::initWithRepositoryURL(platform::urlload::URL::fileURLWithPath(root));
    const std::string type = "com.ovrin.FetchAsset.F";
    (void)repo->installedAndDownloadingAssetsOfAssetType(type);
    (void)repo->assetsOfAssetTypeMatchingPredicate(type, nullptr);
    (void)repo->validateAssetOfAssetType(platform::Value::dictionary(), type);
    repo->enumerateInstalledAssetsUsingBlock([](const std::string *, const platform::Value *, const platform::Error *) { return true; });
    (void)repo->performDataMigrationAndReturnError();
    (void)repo->getRepoState();
    return 0;
}
