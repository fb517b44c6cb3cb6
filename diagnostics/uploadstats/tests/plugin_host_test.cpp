// A host that opens UploadStatsPlugin and calls its functions by name, as the
// transfer service does, building one upload request with its children and
// submitting it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/analytics/analytics.h"
#include "platform/analytics/transfer_metrics.h"
#include "platform/runtime/boxes.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::analytics;  // NOLINT: the record classes by their own names
using platform::runtime::QFNumber;

// Every field and child of the one record equals the other's.
void expectSameRecord(const TransferMetricsRecord &got, const TransferMetricsRecord &want, const std::string &path) {
    // ASSERT leaves only this call, so a mismatch in one child still lets the caller go on to its
    // siblings. The class is compared first because the field and list names below are taken from
    // one side only.
    ASSERT_EQ(got.objectClass(), want.objectClass()) << path;
    // Fields come back as optionals, so one that is set on one side and unset on the other counts
    // as a difference.
    for (std::string_view name : want.fieldNames()) EXPECT_EQ(got.field(name), want.field(name)) << path << name;
    for (const auto &list : want.listKinds()) {
        const auto &a = got.members(list.name), &b = want.members(list.name);
        // Must stop here on unequal sizes, as the loop indexes both lists by the length of the
        // first.
        ASSERT_EQ(a.size(), b.size()) << path << list.name;
        for (size_t i = 0; i < a.size(); ++i)
            expectSameRecord(static_cast<const TransferMetricsRecord &>(*a[i]),
                             static_cast<const TransferMetricsRecord &>(*b[i]), path + list.name + "/");
    }
}

// Opens the plugin once for the suite and shares the handle through a static member.
class UploadStatsPluginHost : public ::testing::Test {
  protected:
    // RTLD_NOW makes an unresolved symbol fail at this point and not at the first call; RTLD_LOCAL
    // keeps the plugin's names out of the global lookup, so they are reached through dlsym.
    static void SetUpTestSuite() { handle_ = dlopen(UPLOADSTATS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL); }

    // F may be a function type or an object type, so the same lookup serves the calls and the
    // version number. A missing name records a failure and gives null, which the caller has to
    // check before use.
    template <class F>
    F *function(const char *name) {
        EXPECT_TRUE(handle_) << dlerror();
        void *symbol = handle_ ? dlsym(handle_, name) : nullptr;
        EXPECT_TRUE(symbol) << name;
        return reinterpret_cast<F *>(symbol);
    }

    static inline void *handle_ = nullptr;
};

// dlsym yields a bare address without a type, so the aliases repeat each signature by hand. They
// must change together with the declarations, since neither compiler nor loader would notice a
// difference.
TEST_F(UploadStatsPluginHost, BuildsAnUploadRequestTreeByName) {
    using PutCreate = bool(std::shared_ptr<OWDCHKSPutRequestInfo> *, std::string *);
    using RequestSetup = bool(TransferMetricsRecord *, std::string *, const char *, double, double, int32_t);
    using PutSetup = bool(OWDCHKSPutRequestInfo *, std::string *, int, int32_t, int, int32_t, int, int32_t, int32_t,
                          int, int32_t, int, int32_t, const char *);
    using ChunkingCreate = bool(std::shared_ptr<OWDCHKSChunkingInfo> *, std::string *);
    using ChunkingSetup = bool(OWDCHKSChunkingInfo *, std::string *, int64_t, int64_t, double, double, int);
    using HttpCreate = bool(std::shared_ptr<OWDCHKSHttpInfo> *, std::string *);
    using HttpSetup = bool(OWDCHKSHttpInfo *, std::string *, const char *, int, double, double, double, int32_t,
                           int32_t, int32_t, int, int, int, const char *, int, int, int, int, int, int32_t, int,
                           int32_t, int32_t, const QFNumber *, const QFNumber *, const QFNumber *);
    using AddMember = bool(TransferMetricsRecord *, const char *, const platform::runtime::Id &);
    using PutFree = bool(std::shared_ptr<OWDCHKSPutRequestInfo> *, std::string *);

    auto *putCreate = function<PutCreate>("CHKSOWDLogPutRequestInfoCreate");
    auto *requestSetup = function<RequestSetup>("CHKSOWDLogRequestInfoSetup");
    auto *putSetup = function<PutSetup>("CHKSOWDLogPutRequestInfoSetup");
    auto *chunkingCreate = function<ChunkingCreate>("CHKSOWDLogChunkingInfoCreate");
    auto *chunkingSetup = function<ChunkingSetup>("CHKSOWDLogChunkingInfoSetup");
    auto *httpCreate = function<HttpCreate>("CHKSOWDLogHttpInfoCreate");
    auto *httpSetup = function<HttpSetup>("CHKSOWDLogHttpInfoSetup");
    auto *addMember = function<AddMember>("PM_AddMemberToRelationship");
    auto *putFree = function<PutFree>("CHKSOWDLogPutRequestInfoFree");
    auto *version = function<const double>("UploadStatsPluginVersionNumber");
    // The lookups above only record failures, so this check is what keeps a null pointer from
    // being called.
    ASSERT_TRUE(putCreate && requestSetup && putSetup && chunkingCreate && chunkingSetup && httpCreate &&
                httpSetup && addMember && putFree && version);
    EXPECT_GT(*version, 0.0);

    std::shared_ptr<OWDCHKSPutRequestInfo> put;
    std::string description;
    ASSERT_TRUE(putCreate(&put, &description));
    ASSERT_TRUE(put);
    // The shared request fields go in before the upload's own, which fixes the order of the text
    // checked below.
    requestSetup(put.get(), &description, "com.ovrin.photos", 10.0, 1.5, 2);
    putSetup(put.get(), &description, 1, 0, 0, 0, 0, 0, 2, 1, 2, 0, 0, "container");
    // Start is (10 + 978307200) seconds, or 978307210000 ms, and 1.5 s is 1500 ms. rfind from
    // position 0 tests for a prefix.
    EXPECT_EQ(description.rfind("PutRequestInfo clientId:com.ovrin.photos startTime:978307210000 duration:1500 ", 0),
              0u);

    std::shared_ptr<OWDCHKSChunkingInfo> chunking;
    chunkingCreate(&chunking, nullptr);
    chunkingSetup(chunking.get(), nullptr, 4, 1 << 20, 10.0, 0.2, 0);
    std::shared_ptr<OWDCHKSHttpInfo> http;
    httpCreate(&http, nullptr);
    httpSetup(http.get(), nullptr, "https://up.example.com:443/auth", 0, 10.0, 0.01, 0.02, 200, 100, 200, 1, 0, 0,
              "en0", 0, 0, 1, 0, 0, 17, 0, 0, 0, nullptr, nullptr, nullptr);
    EXPECT_TRUE(addMember(put.get(), "chunkingInfos", chunking));
    EXPECT_TRUE(addMember(put.get(), "authHttpInfos", http));
    // The name becomes "addPerformSelector:", which is not among the known relationships.
    EXPECT_FALSE(addMember(put.get(), "performSelector", http));

    // The list hands back the very object that was added, not a copy.
    EXPECT_EQ(put->members("chunkingInfos").front(), chunking);
    EXPECT_EQ(put->members("authHttpInfos").front(), http);
    EXPECT_EQ(http->field("locatorPort")->asInt(), std::optional<int64_t>(443));
    EXPECT_EQ(chunking->field("byteCount")->asInt(), std::optional<int64_t>(1 << 20));
    // Its flag was 1, so a count of 0 is stored and differs from an unset one.
    EXPECT_EQ(put->field("itemsAlreadyPresentCount")->asInt(), std::optional<int64_t>(0));

    corvel::testing::TempRoot root;
    submitTransferRecord(*put);
    ASSERT_TRUE(platform::analytics::flush());
    const auto submitted = submittedTransferRecords();
    ASSERT_EQ(submitted.size(), 1u);
    expectSameRecord(*submitted[0], *put, "/");
    // Its flag was 0, and the field is still unset after the record has been submitted and read
    // back.
    EXPECT_FALSE(submitted[0]->field("itemsPartiallyPresentCount"));

    // Free takes the address of the caller's pointer, so put itself ends up empty.
    EXPECT_TRUE(putFree(&put, &description));
    EXPECT_FALSE(put);
}

}  // namespace
