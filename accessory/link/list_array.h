#pragma once
// A fixed-capacity doubly-linked list kept in one byte array with one-byte
// links, so a list lives inside the link block and needs no allocation.
//
// Layout: a header of six bytes (count, capacity, first, last, first free,
// item size) and two unused, then `capacity` nodes of {next, previous, item
// bytes}. Free nodes are chained through the same links. Item bytes are not
// aligned: callers copy items in and out, they never cast node memory.

#include <cstddef>
#include <cstdint>

namespace accessory {

typedef uint8_t Acp2ListArray;

constexpr uint8_t kAcp2ListArrayInvalidIndex = 0xFF;
constexpr uint8_t kAcp2ListArrayMaxItemSize = 253;

typedef void (*Acp2ListArrayItemFn)(void *item, uint8_t itemSize);
// Returns 0 when item matches key, <0 / >0 to order items.
typedef int (*Acp2ListArrayCompareFn)(const void *item, const void *key, uint8_t itemSize);

size_t Acp2ListArrayGetBuffSize(uint8_t capacity, uint8_t itemSize);
// -1 when capacity is 0 or itemSize above 253; else 0 and an empty list.
int Acp2ListArrayInit(Acp2ListArray *buff, uint8_t capacity, uint8_t itemSize);
void Acp2ListArrayCleanup(Acp2ListArray *list, Acp2ListArrayItemFn deleteFn);
void Acp2ListArrayForEach(Acp2ListArray *list, Acp2ListArrayItemFn fn);
uint8_t Acp2ListArrayFindItem(Acp2ListArray *list, const void *key, Acp2ListArrayCompareFn cmp);
void *Acp2ListArrayItemAtIndex(Acp2ListArray *list, uint8_t index);

uint8_t Acp2ListArrayGetCount(const Acp2ListArray *list);
uint8_t Acp2ListArrayGetCapacity(const Acp2ListArray *list);
uint8_t Acp2ListArrayGetFreeCount(const Acp2ListArray *list);
uint8_t Acp2ListArrayGetFirstItemIndex(const Acp2ListArray *list);
uint8_t Acp2ListArrayGetLastItemIndex(const Acp2ListArray *list);
uint8_t Acp2ListArrayGetNextItemIndex(const Acp2ListArray *list, uint8_t index);

// Copies item into a free node linked after afterIndex (0xFF: at the front).
// Returns the new index, 0xFF when the list is full or an argument is NULL.
uint8_t Acp2ListArrayAddItemAfter(Acp2ListArray *list, uint8_t afterIndex, const void *item);
// Keeps the list ascending by cmp; equal items keep their arrival order.
uint8_t Acp2ListArrayInsertSorted(Acp2ListArray *list, const void *item, Acp2ListArrayCompareFn cmp);
void Acp2ListArrayDeleteItem(Acp2ListArray *list, uint8_t index, Acp2ListArrayItemFn deleteFn);

}  // namespace accessory
