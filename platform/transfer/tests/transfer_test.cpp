/*
 * Exercises sealing and opening of attachments, downloads, uploads and the transfer counter
 * through the public controllers. The encryption tests work on files in a temporary folder and
 * rely on the completion having run when the call returns. The download and upload tests talk to a
 * local HTTP server and wait on a future, because there the completion arrives later through the
 * controller's queue.
 */
#include "platform/transfer/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace platform::transfer {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty working folder and an empty transfer folder, with seal() and open()
// turning the completion blocks into plain return values.
class EncryptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = corvel::testing::processTempRoot().path() + "/files";
        // The error code overload keeps remove_all from throwing; create_directories below has
        // none, so a working folder that cannot be made ends the test with an exception.
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::remove_all(paths::resolve(kTransferFolder), ec);
        fs::create_directories(folder_);
    }
    // Encrypts text; the sealed copy's path and key.
    std::pair<std::string, Bytes> seal(const std::string &text) {
        EXPECT_TRUE(paths::writeFileWhole(folder_ + "/plain.txt", text));
        std::pair<std::string, Bytes> out;
        // Capturing out by reference works only because encryption calls its completion before it
        // returns. The key is copied because the one passed in is a local of the encrypting
        // method.
        IMTransferEncryptionController::sharedInstance().encryptURLCompletionBlock(
            folder_ + "/plain.txt",
            [&](const std::string &, bool success, const std::string &output, const crypto::SecretBytes &key, int) {
                EXPECT_TRUE(success);
                out = {output, Bytes(key.view().begin(), key.view().end())};
            });
        return out;
    }
    // Decrypts into name; its output, or "" on failure.
    std::string open(const std::string &path, const Bytes &key, const std::string &name) {
        std::string result;
        IMTransferEncryptionController::sharedInstance().decryptURLKeyOutputFileNameCompletionBlock(
            path, key, name, [&](const std::string &, bool success, const std::string &output, int) {
                // Holds the rule that a caller may tell failure by the empty output path alone.
                EXPECT_EQ(success, !output.empty());
                result = output;
            });
        return result;
    }
    std::string folder_;
};

// Seals the same text twice to show that the key is new for each call, then opens a copy with the
// right key, a wrong key, a key of the wrong length and a changed body.
TEST_F(EncryptionTest, SealsWithAFreshKeyAndOpensOnlyUntouched) {
    auto [sealed, key] = seal("the attachment");
    auto [again, otherKey] = seal("the attachment");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, otherKey);
    // The folder of sealed files must be open to its owner only: exactly 0700, with no group or
    // other bits.
    EXPECT_EQ(fs::status(fs::path(sealed).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Decryption writes its output beside its input, so the sealed file is first copied into the
    // test's folder; photo.jpg then lands there.
    const std::string copy = folder_ + "/received.enc";
    fs::copy_file(sealed, copy);
    const std::string opened = open(copy, key, "photo.jpg");
    EXPECT_EQ(opened, folder_ + "/photo.jpg");
    EXPECT_EQ(corvel::testing::readFile(opened), "the attachment");

    EXPECT_EQ(open(copy, otherKey, "wrong-key.jpg"), "");
    // Five bytes are refused by the length check, before the sealed file is even read.
    EXPECT_EQ(open(copy, Bytes(5, 1), "short-key.jpg"), "");
    std::string bytes = corvel::testing::readFile(copy);
    // One flipped bit is enough: GCM authenticates the whole ciphertext, so opening fails instead
    // of giving slightly wrong text.
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(paths::writeFileWhole(copy, bytes));
    EXPECT_EQ(open(copy, key, "tampered.jpg"), "");
    // The output is written only after the seal has been verified, so a failed opening must leave
    // no file behind.
    EXPECT_FALSE(fs::exists(folder_ + "/tampered.jpg"));
}

TEST_F(EncryptionTest, OutputsArePlainNames) {
    auto [sealed, key] = seal("x");
    // Each name is tried twice: on the check itself, and through decryption, which must apply that
    // check to its output name.
    for (const char *name : {"", ".", "..", "../escape.txt", "a/b.txt", "/abs.txt"}) {
        EXPECT_FALSE(isPlainFileName(name)) << name;
        EXPECT_EQ(open(sealed, key, name), "") << name;
    }
    EXPECT_TRUE(isPlainFileName("photo 1.jpg"));
    EXPECT_FALSE(fs::exists(corvel::testing::processTempRoot().path() + "/escape.txt"));
}

// A download lands whole at its path only when the server answers the file:
// the page of a refusal never takes the place of what was there.
TEST(TransferReceive, OnlyTheServedFileTakesThePath) {
    corvel::testing::HttpTestServer server;
    ASSERT_TRUE(server.listening());
    server.route("/file", corvel::testing::HttpAnswer::text(200, "the attachment"));
    server.route("/missing", corvel::testing::HttpAnswer::text(404, "no such file"));
    server.route("/broken", corvel::testing::HttpAnswer::text(500, "server fault"));
    const std::string folder = corvel::testing::processTempRoot().path() + "/received";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const std::string path = folder + "/photo.jpg";

    auto receive = [&](const std::string &route) {
        // The promise is shared because std::function needs a copyable callable and a promise can
        // only be moved; the completion's copy also keeps it alive.
        auto done = std::make_shared<std::promise<ReceiveResult>>();
        auto result = done->get_future();
        IMTransferController::sharedInstance()
            .receiveFileTransferTopicPathRequestURLStringOwnerIDSignatureFileSizeProgressBlockCompletionBlock(
                "transfer-1", "topic", path, server.url(route), "owner", Bytes{1, 2}, 0, nullptr,
                [done](const ReceiveResult &r) { done->set_value(r); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << route;
        return result.get();
    };

    struct Case {
        const char *route;
        bool success;
        const char *content;
    };
    // The order of cases matters: both refusals run while the file still holds "kept", and the
    // served file, which replaces it, comes last.
    ASSERT_TRUE(paths::writeFileWhole(path, "kept"));
    for (const Case &c : {Case{"/missing", false, "kept"}, Case{"/broken", false, "kept"},
                          Case{"/file", true, "the attachment"}}) {
        const ReceiveResult r = receive(c.route);
        EXPECT_EQ(r.success, c.success) << c.route;
        EXPECT_EQ(r.error.has_value(), !c.success) << c.route;
        EXPECT_EQ(corvel::testing::readFile(path), c.content) << c.route;
    }
    EXPECT_GE(server.requestCount("/file"), 1u);
    // The last request is the one for "/file", and it must carry the owner ID given to the receive
    // call.
    EXPECT_EQ(server.requests().back().header("X-Owner-ID"), "owner");
}

// An upload succeeds only with the server's whole answer: a signature that
// is not pairs of hex digits is an answer that does not parse.
TEST(TransferSend, TheSignatureIsReadAsHexOrTheAnswerFails) {
    corvel::testing::HttpTestServer server;
    ASSERT_TRUE(server.listening());
    std::string signature;
    std::mutex mutex;
    // The handler builds its answer from the signature of the current case, under the mutex the
    // loop holds while changing it.
    server.route("/upload", [&](const corvel::testing::HttpRequest &) {
        std::lock_guard lock(mutex);
        return corvel::testing::HttpAnswer::text(
            200, R"({"ownerID": "owner", "url": "https://files.example/1", "signature": ")" + signature + R"("})");
    });
    const std::string file = corvel::testing::processTempRoot().path() + "/upload.bin";
    ASSERT_TRUE(prefs::setValue(kTransferSettingsDomain, kTransferServerURLKey, Value(server.url(""))));
    ASSERT_TRUE(paths::writeFileWhole(file, "the attachment"));

    struct Case {
        const char *signature;
        std::optional<Bytes> expected;
    };
    // "abc" falls to the odd length; "zz", "+1-2", " a0b" and "0x0a" have an even length, so only
    // the check of each digit can refuse them.
    for (const Case &c : {Case{"0a0B", Bytes{0x0a, 0x0b}}, Case{"", Bytes{}}, Case{"zz", std::nullopt},
                          Case{"abc", std::nullopt}, Case{"+1-2", std::nullopt}, Case{" a0b", std::nullopt},
                          Case{"0x0a", std::nullopt}}) {
        {
            // The inner block releases the lock before the upload starts; held any longer, it
            // would keep the handler from answering.
            std::lock_guard lock(mutex);
            signature = c.signature;
        }
        auto done = std::make_shared<std::promise<SendResult>>();
        auto future = done->get_future();
        IMTransferController::sharedInstance().sendFilePathTopicTransferIDUserInfoProgressBlockCompletionBlock(
            file, "topic", "transfer-1", Value(), nullptr, [done](const SendResult &r) { done->set_value(r); });
        // Must be an ASSERT: get() on a future that is not ready would block the test run.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.signature;
        const SendResult r = future.get();
        EXPECT_EQ(r.success, c.expected.has_value()) << c.signature;
        if (c.expected) {
            EXPECT_EQ(r.signature, *c.expected) << c.signature;
            EXPECT_EQ(r.ownerID, "owner");
        } else {
            // Stops here when no error is set, since the next line dereferences it.
            ASSERT_TRUE(r.error) << c.signature;
            EXPECT_EQ(r.error->code(), kIMTransferErrorServer) << c.signature;
        }
    }
}

TEST(TransferCounter, CountsUpAndDown) {
    // The counter belongs to the whole process, so the test compares with its starting value and
    // not with zero.
    const int64_t before = currentTransfers();
    incrementTransferCount();
    incrementTransferCount();
    decrementTransferCount();
    EXPECT_EQ(currentTransfers(), before + 1);
    decrementTransferCount();
    EXPECT_EQ(currentTransfers(), before);
}

}  // namespace
}  // namespace platform::transfer
