// The value store: what posts, what dirties, what is saved.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/value/plist.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

using platform::Value;

struct Ark : ::testing::Test {
    corvel::testing::TempRoot root;
    data_ark *store = nullptr;
    std::vector<std::string> posted;
    const std::string dom = "com.example.d";
    const std::string key = "K";

    void SetUp() override {
        hostgate_set_log_to_disk(false);
        store = data_ark_load(root.path() + "/ark.plist");
        store->post = [this](const std::string &n) { posted.push_back(n); };
    }
    void TearDown() override {
        data_ark_free(store);
        hostgate_set_log_to_disk(true);
    }
    bool fileExists() {
        struct stat st {};
        return ::stat(store->path.c_str(), &st) == 0;
    }
};

TEST_F(Ark, EqualValuePostsOnlyOnSetNames) {
    data_ark_notify_on(store, &dom, &key, "key.set", kDataArkNotifyOnSet);
    data_ark_notify_on(store, &dom, &key, "key.changed", kDataArkNotifyOnChange);
    data_ark_notify_on(store, &dom, nullptr, "domain.set", kDataArkNotifyOnSet);
    ASSERT_EQ(data_ark_set(store, &dom, &key, Value("a")), 0);
    EXPECT_EQ(posted, (std::vector<std::string>{"key.changed", "key.set", "domain.set"}));
    EXPECT_EQ(data_ark_dirty_count(store), 1);
    posted.clear();
    ASSERT_EQ(data_ark_set(store, &dom, &key, Value("a")), 0);
    EXPECT_EQ(posted, (std::vector<std::string>{"key.set", "domain.set"}));
    EXPECT_EQ(data_ark_dirty_count(store), 1);
}

TEST_F(Ark, NewKeyOfUnsavedDomainStaysUnsaved) {
    data_ark_mark(store, &dom, nullptr, kUnsaved);
    ASSERT_EQ(data_ark_set(store, &dom, &key, Value(int64_t{7})), 0);
    EXPECT_TRUE(data_ark_has_mark(store, &dom, &key, kUnsaved));
    EXPECT_EQ(data_ark_dirty_count(store), 0);
    data_ark_store(store);
    EXPECT_FALSE(fileExists());
}

TEST_F(Ark, RemovingAnAbsentKeyAnswersZeroAndPostsNothing) {
    data_ark_set(store, &dom, &key, Value("a"));
    std::string other = "Other";
    data_ark_notify_on(store, &dom, &other, "removed", kDataArkNotifyOnRemove);
    posted.clear();
    EXPECT_EQ(data_ark_remove(store, &dom, &other), 0);
    EXPECT_TRUE(posted.empty());
}

TEST_F(Ark, OnlyVolatileAndUnsavedValuesDeleteTheFile) {
    data_ark_set(store, &dom, &key, Value("saved"));
    data_ark_store(store);
    ASSERT_TRUE(fileExists());
    std::string v = "V", u = "U";
    data_ark_mark(store, &dom, &v, kVolatile);
    data_ark_mark(store, &dom, &u, kUnsaved);
    data_ark_set(store, &dom, &v, Value(1));
    data_ark_set(store, &dom, &u, Value(2));
    data_ark_remove(store, &dom, &key);
    data_ark_store(store);
    EXPECT_FALSE(fileExists());
}

TEST_F(Ark, DomainReadUsesTheHyphenatedPrefix) {
    std::string a = "a", ab = "ab", aDash = "a-x";
    data_ark_set(store, &a, &key, Value(1));
    data_ark_set(store, &ab, &key, Value(2));
    data_ark_set(store, &aDash, &key, Value(3));
    auto d = data_ark_copy_value(store, &a, nullptr);
    ASSERT_TRUE(d && d->isDictionary());
    EXPECT_TRUE(d->contains("K"));
    EXPECT_TRUE(d->contains("x-K"));
    EXPECT_EQ(d->size(), 2u);
}

TEST_F(Ark, SavedValuesSurviveARestartAndVolatileOnesDoNot) {
    std::string v = "V";
    data_ark_set(store, &dom, &key, Value("kept"));
    data_ark_set(store, nullptr, &key, Value(true));
    data_ark_mark(store, &dom, &v, kVolatile);
    data_ark_set(store, &dom, &v, Value("gone"));
    data_ark_store(store);
    EXPECT_EQ(data_ark_dirty_count(store), 0);
    data_ark *again = data_ark_load(store->path);
    EXPECT_EQ(data_ark_copy_value(again, &dom, &key)->stringValue(), "kept");
    EXPECT_EQ(data_ark_get_int(again, nullptr, &key), 1);
    EXPECT_FALSE(data_ark_copy_value(again, &dom, &v));
    data_ark_free(again);
}

TEST_F(Ark, FailedWriteKeepsTheDirtyCount) {
    data_ark_set(store, &dom, &key, Value("a"));
    store->path = root.path() + "/missing-folder/ark.plist";
    data_ark_store(store);
    EXPECT_EQ(data_ark_dirty_count(store), 1);
}

TEST_F(Ark, IntegerReads) {
    struct Case {
        Value value;
        int64_t expected;
    } cases[] = {
        {Value(true), 1}, {Value(false), 0}, {Value(int64_t{-5}), -5}, {Value(2.9), 2},
        {Value("42abc"), 42}, {Value("x"), 0}, {Value(platform::Bytes{1}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.description());
        data_ark_set(store, &dom, &key, c.value);
        EXPECT_EQ(data_ark_get_int64(store, &dom, &key), c.expected);
    }
    std::string none = "none";
    EXPECT_EQ(data_ark_get_int(store, &dom, &none), 0);
}

TEST_F(Ark, ChangeNotDirtyingStillDirtiesOnRemove) {
    data_ark_mark(store, &dom, &key, kChangeNotDirtying);
    data_ark_set(store, &dom, &key, Value("a"));
    EXPECT_EQ(data_ark_dirty_count(store), 0);
    data_ark_remove(store, &dom, &key);
    EXPECT_EQ(data_ark_dirty_count(store), 1);
    EXPECT_EQ(data_ark_mark(store, &dom, &key, 10), -1);
    EXPECT_FALSE(data_ark_has_mark(store, &dom, &key, 10));
}

}  // namespace
}  // namespace sys
