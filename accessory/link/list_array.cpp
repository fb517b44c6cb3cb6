#include "accessory/link/list_array.h"

#include <cstring>

#include "platform/base/assert.h"

namespace accessory {

namespace {

enum : size_t { kCount, kCapacity, kFirst, kLast, kFirstFree, kItemSize, kHeaderSize = 8 };
constexpr uint8_t kNone = kAcp2ListArrayInvalidIndex;

uint8_t *node(Acp2ListArray *list, uint8_t index) {
    return list + kHeaderSize + static_cast<size_t>(index) * (list[kItemSize] + 2u);
}
const uint8_t *node(const Acp2ListArray *list, uint8_t index) {
    return list + kHeaderSize + static_cast<size_t>(index) * (list[kItemSize] + 2u);
}
uint8_t &next(Acp2ListArray *list, uint8_t index) { return node(list, index)[0]; }
uint8_t &prev(Acp2ListArray *list, uint8_t index) { return node(list, index)[1]; }
uint8_t *item(Acp2ListArray *list, uint8_t index) { return node(list, index) + 2; }

bool validItemIndex(const Acp2ListArray *list, uint8_t index) {
    return list && index != kNone && index < list[kCapacity];
}

void initNodes(Acp2ListArray *list, uint8_t capacity, uint8_t itemSize) {
    list[kCount] = 0;
    list[kCapacity] = capacity;
    list[kFirst] = kNone;
    list[kLast] = kNone;
    list[kFirstFree] = 0;
    list[kItemSize] = itemSize;
    list[6] = list[7] = 0;
    for (unsigned i = 0; i < capacity; ++i) {
        next(list, i) = i + 1 < capacity ? static_cast<uint8_t>(i + 1) : kNone;
        prev(list, i) = i > 0 ? static_cast<uint8_t>(i - 1) : kNone;
    }
}

}  // namespace

size_t Acp2ListArrayGetBuffSize(uint8_t capacity, uint8_t itemSize) {
    size_t size = kHeaderSize + static_cast<size_t>(capacity) * (itemSize + 2u);
    return (size + 3) & ~static_cast<size_t>(3);
}

int Acp2ListArrayInit(Acp2ListArray *buff, uint8_t capacity, uint8_t itemSize) {
    if (!buff || capacity == 0 || itemSize > kAcp2ListArrayMaxItemSize) return -1;
    initNodes(buff, capacity, itemSize);
    return 0;
}

void Acp2ListArrayCleanup(Acp2ListArray *list, Acp2ListArrayItemFn deleteFn) {
    if (!list || !deleteFn) return;
    for (uint8_t i = list[kFirst]; i != kNone; i = next(list, i)) deleteFn(item(list, i), list[kItemSize]);
    initNodes(list, list[kCapacity], list[kItemSize]);
}

void Acp2ListArrayForEach(Acp2ListArray *list, Acp2ListArrayItemFn fn) {
    if (!list || !fn) return;
    for (uint8_t i = list[kFirst]; i != kNone; i = next(list, i)) fn(item(list, i), list[kItemSize]);
}

uint8_t Acp2ListArrayFindItem(Acp2ListArray *list, const void *key, Acp2ListArrayCompareFn cmp) {
    if (!list || !key || !cmp || list[kCount] == 0) return kNone;
    for (uint8_t i = list[kFirst]; i != kNone; i = next(list, i)) {
        if (cmp(item(list, i), key, list[kItemSize]) == 0) return i;
    }
    return kNone;
}

void *Acp2ListArrayItemAtIndex(Acp2ListArray *list, uint8_t index) {
    return validItemIndex(list, index) ? item(list, index) : nullptr;
}

uint8_t Acp2ListArrayGetCount(const Acp2ListArray *list) { return list ? list[kCount] : 0; }
uint8_t Acp2ListArrayGetCapacity(const Acp2ListArray *list) { return list ? list[kCapacity] : 0; }
uint8_t Acp2ListArrayGetFreeCount(const Acp2ListArray *list) {
    return list ? static_cast<uint8_t>(list[kCapacity] - list[kCount]) : 0;
}
uint8_t Acp2ListArrayGetFirstItemIndex(const Acp2ListArray *list) { return list ? list[kFirst] : kNone; }
uint8_t Acp2ListArrayGetLastItemIndex(const Acp2ListArray *list) { return list ? list[kLast] : kNone; }
uint8_t Acp2ListArrayGetNextItemIndex(const Acp2ListArray *list, uint8_t index) {
    return validItemIndex(list, index) ? node(list, index)[0] : kNone;
}

uint8_t Acp2ListArrayAddItemAfter(Acp2ListArray *list, uint8_t afterIndex, const void *itemBytes) {
    if (!list || !itemBytes) return kNone;
    if (list[kCount] >= list[kCapacity]) return kNone;
    if (afterIndex != kNone && afterIndex >= list[kCapacity]) return kNone;
    uint8_t itemIndex = list[kFirstFree];
    PLATFORM_ASSERT(itemIndex != kAcp2ListArrayInvalidIndex);

    list[kFirstFree] = next(list, itemIndex);
    if (list[kFirstFree] != kNone) prev(list, list[kFirstFree]) = kNone;

    std::memcpy(item(list, itemIndex), itemBytes, list[kItemSize]);

    if (afterIndex == kNone) {
        uint8_t oldFirst = list[kFirst];
        next(list, itemIndex) = oldFirst;
        prev(list, itemIndex) = kNone;
        if (oldFirst != kNone) prev(list, oldFirst) = itemIndex;
        list[kFirst] = itemIndex;
        if (list[kLast] == kNone) list[kLast] = itemIndex;
    } else {
        uint8_t oldNext = next(list, afterIndex);
        next(list, itemIndex) = oldNext;
        prev(list, itemIndex) = afterIndex;
        next(list, afterIndex) = itemIndex;
        if (oldNext != kNone) prev(list, oldNext) = itemIndex;
        if (list[kLast] == afterIndex) list[kLast] = itemIndex;
    }
    ++list[kCount];
    return itemIndex;
}

uint8_t Acp2ListArrayInsertSorted(Acp2ListArray *list, const void *itemBytes, Acp2ListArrayCompareFn cmp) {
    if (!list || !itemBytes || !cmp) return kNone;
    uint8_t after = kNone;
    for (uint8_t i = list[kFirst]; i != kNone; i = next(list, i)) {
        if (cmp(item(list, i), itemBytes, list[kItemSize]) > 0) break;
        after = i;
    }
    return Acp2ListArrayAddItemAfter(list, after, itemBytes);
}

void Acp2ListArrayDeleteItem(Acp2ListArray *list, uint8_t index, Acp2ListArrayItemFn deleteFn) {
    if (!validItemIndex(list, index) || list[kCount] == 0) return;
    uint8_t n = next(list, index), p = prev(list, index);
    if (list[kFirst] == index) list[kFirst] = n;
    if (list[kLast] == index) list[kLast] = p;
    if (p != kNone) next(list, p) = n;
    if (n != kNone) prev(list, n) = p;
    --list[kCount];
    if (deleteFn) deleteFn(item(list, index), list[kItemSize]);

    uint8_t oldFree = list[kFirstFree];
    next(list, index) = oldFree;
    prev(list, index) = kNone;
    if (oldFree != kNone) prev(list, oldFree) = index;
    list[kFirstFree] = index;
}

}  // namespace accessory
