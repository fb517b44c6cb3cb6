// Array lists and buffer pools of the link block.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

#include "accessory/link/buff_pool.h"
#include "accessory/link/list_array.h"
#include "accessory/link/tests/test_link.h"

namespace accessory::test {
namespace {

// Owns the memory that the array list lives in. The buffer is not resized after construction, so
// the pointer from get() stays valid as long as the object.
class List {
  public:
    explicit List(uint8_t capacity, uint8_t itemSize = 1) : buf_(Acp2ListArrayGetBuffSize(capacity, itemSize)) {
        // An ASSERT would not compile in a constructor, because it returns from the function.
        EXPECT_EQ(Acp2ListArrayInit(buf_.data(), capacity, itemSize), 0);
    }
    Acp2ListArray *get() { return buf_.data(); }
    // Follows the links from first to last, so the result is in list order and not slot order.
    // Only the first byte of each item is read.
    std::vector<uint8_t> items() {
        std::vector<uint8_t> out;
        for (uint8_t i = Acp2ListArrayGetFirstItemIndex(get()); i != kAcp2ListArrayInvalidIndex;
             i = Acp2ListArrayGetNextItemIndex(get(), i)) {
            out.push_back(*static_cast<uint8_t *>(Acp2ListArrayItemAtIndex(get(), i)));
        }
        return out;
    }

  private:
    std::vector<uint8_t> buf_;
};

// The bytes are promoted to int before the subtraction, so 0 minus 255 is -255 and the sign is
// right for every pair.
int cmpByte(const void *item, const void *key, uint8_t) {
    return *static_cast<const uint8_t *>(item) - *static_cast<const uint8_t *>(key);
}
// Orders by the first byte only; the second tells equal keys apart.
int cmpFirstByte(const void *item, const void *key, uint8_t) {
    return static_cast<const uint8_t *>(item)[0] - static_cast<const uint8_t *>(key)[0];
}

TEST(LinkListArray, SizesAndInit) {
    EXPECT_EQ(Acp2ListArrayGetBuffSize(1, 1), 12u);
    // Bookkeeping shares the buffer with the items: 24 bytes of items need 40 in all.
    EXPECT_EQ(Acp2ListArrayGetBuffSize(3, 8), 40u);
    // The spare bytes leave room for the item size of 254 that is tried first, which is larger
    // than the size computed for.
    std::vector<uint8_t> buf(Acp2ListArrayGetBuffSize(4, 253) + 300);
    EXPECT_EQ(Acp2ListArrayInit(buf.data(), 4, 254), -1);
    EXPECT_EQ(Acp2ListArrayInit(buf.data(), 0, 4), -1);
    // 253 is the largest item size accepted; 254 and a capacity of zero are refused above.
    EXPECT_EQ(Acp2ListArrayInit(buf.data(), 4, 253), 0);
    EXPECT_EQ(Acp2ListArrayItemAtIndex(buf.data(), kAcp2ListArrayInvalidIndex), nullptr);
    // With capacity 4 the valid indices are 0 to 3.
    EXPECT_EQ(Acp2ListArrayItemAtIndex(buf.data(), 4), nullptr);
    // A null list reads as an empty one.
    EXPECT_EQ(Acp2ListArrayGetCount(nullptr), 0);
    EXPECT_EQ(Acp2ListArrayGetFirstItemIndex(nullptr), kAcp2ListArrayInvalidIndex);
}

TEST(LinkListArray, CapacityOneFillsAndFrees) {
    List l(1);
    uint8_t v = 5;
    // An invalid index as the position means insertion at the front, which is also the only way
    // into an empty list.
    uint8_t index = Acp2ListArrayAddItemAfter(l.get(), kAcp2ListArrayInvalidIndex, &v);
    ASSERT_NE(index, kAcp2ListArrayInvalidIndex);
    EXPECT_EQ(Acp2ListArrayGetFirstItemIndex(l.get()), index);
    EXPECT_EQ(Acp2ListArrayGetLastItemIndex(l.get()), index);
    // A full list refuses the item and reports that through the invalid index.
    EXPECT_EQ(Acp2ListArrayAddItemAfter(l.get(), index, &v), kAcp2ListArrayInvalidIndex);
    Acp2ListArrayDeleteItem(l.get(), index, nullptr);
    EXPECT_EQ(Acp2ListArrayGetFirstItemIndex(l.get()), kAcp2ListArrayInvalidIndex);
    EXPECT_EQ(Acp2ListArrayGetLastItemIndex(l.get()), kAcp2ListArrayInvalidIndex);
    // The deleted slot must be usable again, otherwise a list of one would stay full.
    EXPECT_NE(Acp2ListArrayAddItemAfter(l.get(), kAcp2ListArrayInvalidIndex, &v), kAcp2ListArrayInvalidIndex);
}

TEST(LinkListArray, InsertSortedKeepsEqualKeysInArrivalOrder) {
    List l(8, 2);
    const uint8_t items[][2] = {{5, 1}, {2, 1}, {5, 2}, {9, 1}, {5, 3}, {1, 1}};
    // Keys 5 arrive three times with other keys between them; the second byte shows whether a
    // later 5 was placed behind the earlier ones.
    for (auto &it : items) Acp2ListArrayInsertSorted(l.get(), it, cmpFirstByte);
    std::vector<std::pair<int, int>> got;
    for (uint8_t i = Acp2ListArrayGetFirstItemIndex(l.get()); i != kAcp2ListArrayInvalidIndex;
         i = Acp2ListArrayGetNextItemIndex(l.get(), i)) {
        auto *b = static_cast<uint8_t *>(Acp2ListArrayItemAtIndex(l.get(), i));
        got.emplace_back(b[0], b[1]);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {5, 1}, {5, 2}, {5, 3}, {9, 1}}));
}

// Random adds, inserts after, deletes and finds against std::list.
TEST(LinkListArray, BehavesLikeAListUnderRandomUse) {
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(3);
    // 255 is the largest capacity a uint8_t can express.
    List l(255);
    std::list<uint8_t> model;
    for (int step = 0; step < 20000; ++step) {
        // Half of the steps add, a quarter delete by value when the value is found, and a quarter
        // delete the last item. Adds outweigh deletes, so the run also reaches the full list.
        int op = static_cast<int>(rng() % 4);
        uint8_t v = static_cast<uint8_t>(rng());
        if (op < 2) {
            // After a random existing item, or at the front.
            uint8_t after = kAcp2ListArrayInvalidIndex;
            auto pos = model.begin();
            if (!model.empty() && rng() % 4) {
                size_t k = rng() % model.size();
                after = Acp2ListArrayGetFirstItemIndex(l.get());
                for (size_t i = 0; i < k; ++i) after = Acp2ListArrayGetNextItemIndex(l.get(), after);
                // The list inserts after item k while std::list inserts before an iterator, hence
                // the extra step: for k = 0 both place the value second.
                pos = std::next(model.begin(), static_cast<long>(k) + 1);
            }
            uint8_t got = Acp2ListArrayAddItemAfter(l.get(), after, &v);
            if (model.size() == 255) {
                ASSERT_EQ(got, kAcp2ListArrayInvalidIndex);
            } else {
                ASSERT_NE(got, kAcp2ListArrayInvalidIndex);
                model.insert(pos, v);
            }
        } else if (op == 2 && !model.empty()) {
            // Both searches have to stop at the first match from the front. With duplicate values,
            // removing different ones would make the two orders drift apart.
            uint8_t index = Acp2ListArrayFindItem(l.get(), &v, cmpByte);
            auto it = std::find(model.begin(), model.end(), v);
            ASSERT_EQ(index == kAcp2ListArrayInvalidIndex, it == model.end());
            if (index != kAcp2ListArrayInvalidIndex) {
                Acp2ListArrayDeleteItem(l.get(), index, nullptr);
                model.erase(it);
            }
        } else if (!model.empty()) {
            Acp2ListArrayDeleteItem(l.get(), Acp2ListArrayGetLastItemIndex(l.get()), nullptr);
            model.pop_back();
        }
        ASSERT_EQ(Acp2ListArrayGetCount(l.get()), model.size());
        ASSERT_EQ(Acp2ListArrayGetFreeCount(l.get()), 255 - model.size());
        // Counts are compared after every step; the full contents only at every 97th, as that
        // walks the whole list.
        if (step % 97 == 0) {
            ASSERT_EQ(l.items(), std::vector<uint8_t>(model.begin(), model.end()));
        }
    }
    ASSERT_EQ(l.items(), std::vector<uint8_t>(model.begin(), model.end()));
    int count = 0;
    // The callback captures nothing, so that it converts to a plain function pointer; it reaches
    // the local counter through this static pointer.
    static int *counter;
    counter = &count;
    Acp2ListArrayCleanup(l.get(), [](void *, uint8_t) { ++*counter; });
    // Cleanup calls back once for each item still in the list.
    EXPECT_EQ(count, static_cast<int>(model.size()));
    EXPECT_EQ(Acp2ListArrayGetCount(l.get()), 0);
    EXPECT_EQ(Acp2ListArrayGetFreeCount(l.get()), 255);
}

TEST(LinkBuffPoolDeathTest, CleanedUpPoolIsUnusable) {
    TestLink t;
    std::vector<uint8_t> rec(Acp2BuffPoolGetBuffSize(kAcp2BuffPoolTypeGeneral, 0, 0));
    // A receive pool with large limits needs the same record size as a general pool with none.
    EXPECT_EQ(Acp2BuffPoolGetBuffSize(kAcp2BuffPoolTypeRecv, 0xFFFF, 127), rec.size());
    Acp2BuffPool_st *pool = Acp2BuffPoolInit(kAcp2BuffPoolTypeGeneral, t.link, 0, 0, rec.data());
    void *b = Acp2BuffPoolGet(pool, 32);
    ASSERT_NE(b, nullptr);
    // Returned before the cleanup, so no buffer of this pool is outstanding when its link is
    // cleared.
    Acp2BuffPoolReturn(pool, b);
    Acp2BuffPoolCleanup(pool);
    EXPECT_EQ(pool->type, 3);
    EXPECT_EQ(pool->link, nullptr);
    // EXPECT_DEATH runs the call in a child process, so the failed check ends that process and not
    // the test run.
    EXPECT_DEATH(Acp2BuffPoolGet(pool, 1), "buffType < kAcp2BuffPoolTypeCount");
}

}  // namespace
}  // namespace accessory::test
