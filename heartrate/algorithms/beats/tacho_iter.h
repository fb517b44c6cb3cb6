#pragma once
// Circular views over arrays and the callback-driven quicksort of the beat
// library. A view is a window of `count` elements of a circular array: element
// i sits at physical position start + i, wrapped once at `wrap`.
//
// Every element type has the same family of functions, named <T>_Iter_…
// (float_Iter_Range, PeakPtr_Iter_Swap_CB, …); they are instances of the
// templates below.

#include <cstdint>
#include <cstring>

#include "heartrate/algorithms/beats/tacho_log.h"
#include "heartrate/algorithms/beats/tacho_peak.h"

namespace heartrate {

template <class T>
struct Tacho_Iter {
    T *base = nullptr;
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t wrap = 0;
};

using float_Iter = Tacho_Iter<float>;
using uint32_t_Iter = Tacho_Iter<uint32_t>;
using int32_t_Iter = Tacho_Iter<int32_t>;
using uint8_t_Iter = Tacho_Iter<uint8_t>;
using Peak_Iter = Tacho_Iter<Peak>;
using PeakPtr_Iter = Tacho_Iter<PeakPtr>;

// A view with the callbacks Tacho_QuickSort reaches its elements through.
template <class T>
struct Tacho_SortableIter {
    Tacho_Iter<T> iter;
    T *(*PtrAdd)(Tacho_Iter<T> *view, uint32_t i);
    const T *(*PtrAdd_Const)(const Tacho_Iter<T> *view, uint32_t i);
    T *(*End)(Tacho_Iter<T> *view);
    T *(*Start)(Tacho_Iter<T> *view);
    uint32_t (*Size)(const Tacho_Iter<T> *view);
    void (*Range)(Tacho_Iter<T> *view, Tacho_Iter<T> *out, uint32_t from, uint32_t to);
    void (*Swap)(Tacho_Iter<T> *view, uint32_t i, uint32_t j);
};

// 1 when the element at a must come before the element at b.
template <class T>
using Tacho_Precedes = int (*)(const T *a, const T *b, void *context);

// Serialises n elements at offset *used of bytes and advances *used.
template <class T>
using Tacho_Serialize = void (*)(uint8_t *bytes, const T *elements, uint32_t n, uint32_t *used);

template <class T>
inline uint32_t Tacho_Iter_Physical(const Tacho_Iter<T> *view, uint32_t i) {
    uint32_t p = view->start + i;
    return p >= view->wrap ? p - view->wrap : p;
}

template <class T>
Tacho_Iter<T> Tacho_Iter_Range(const Tacho_Iter<T> *view, uint32_t from, uint32_t to) {
    Tacho_Iter<T> out;
    if (to <= from || to > view->count) return out;
    uint32_t n = to - from;
    uint32_t p = Tacho_Iter_Physical(view, from);
    if (p + n <= view->wrap) {
        out.base = view->base + p;
        out.start = 0;
        out.count = n;
        out.wrap = n;
    } else {  // the span wraps: keep the storage, move the start
        out.base = view->base;
        out.start = p;
        out.count = n;
        out.wrap = view->wrap;
    }
    return out;
}

// Splits n interleaved pairs starting at `offset` of a circular array of
// `wrap` elements: the first value of each pair goes to out2, the second to out1.
template <class T>
void Tacho_Iter_Interleave(const T *base, uint32_t offset, uint32_t n, uint32_t wrap, T *out1, T *out2) {
    if (wrap == 0) return;
    uint32_t p = offset % wrap;
    for (uint32_t k = 0; k < n; ++k) {
        out2[k] = base[p];
        p = p + 1 == wrap ? 0 : p + 1;
        out1[k] = base[p];
        p = p + 1 == wrap ? 0 : p + 1;
    }
}

template <class T>
T *Tacho_Iter_PtrAdd_CB(Tacho_Iter<T> *view, uint32_t i) {
    if (i > view->count) return nullptr;
    return view->base + Tacho_Iter_Physical(view, i);
}

template <class T>
const T *Tacho_Iter_PtrAdd_Const_CB(const Tacho_Iter<T> *view, uint32_t i) {
    return view->base + Tacho_Iter_Physical(view, i);
}

template <class T>
T *Tacho_Iter_Start_CB(Tacho_Iter<T> *view) {
    return view->base + Tacho_Iter_Physical(view, 0);
}

template <class T>
T *Tacho_Iter_End_CB(Tacho_Iter<T> *view) {
    return view->base + Tacho_Iter_Physical(view, view->count);
}

template <class T>
uint32_t Tacho_Iter_Size_CB(const Tacho_Iter<T> *view) {
    return view->count;
}

template <class T>
void Tacho_Iter_Range_CB(Tacho_Iter<T> *view, Tacho_Iter<T> *out, uint32_t from, uint32_t to) {
    *out = Tacho_Iter_Range(view, from, to);
}

template <class T>
void Tacho_Iter_Swap_CB(Tacho_Iter<T> *view, uint32_t i, uint32_t j) {
    if (i == j) return;
    T *a = view->base + Tacho_Iter_Physical(view, i);
    T *b = view->base + Tacho_Iter_Physical(view, j);
    T t = *a;
    *a = *b;
    *b = t;
}

template <class T>
Tacho_SortableIter<T> Tacho_Iter_Sortable(const Tacho_Iter<T> &view) {
    return Tacho_SortableIter<T>{view,
                                 &Tacho_Iter_PtrAdd_CB<T>,
                                 &Tacho_Iter_PtrAdd_Const_CB<T>,
                                 &Tacho_Iter_End_CB<T>,
                                 &Tacho_Iter_Start_CB<T>,
                                 &Tacho_Iter_Size_CB<T>,
                                 &Tacho_Iter_Range_CB<T>,
                                 &Tacho_Iter_Swap_CB<T>};
}

// Writes the view as a log record (rows 1, count, type 0, identifier id): the
// elements copied in order, or passed through `serialize` (12-byte entries),
// and hands it to the log callback when logging is on.
template <class T>
void Tacho_Iter_Write(const Tacho_Iter<T> *view, uint8_t id, TachoLogBuffer *log, Tacho_Serialize<T> serialize) {
    if (!TachoLog_Enabled(log)) return;
    const uint32_t entry = serialize ? kTachoLogEntrySize : static_cast<uint32_t>(sizeof(T));
    const uint64_t need = kTachoLogHeaderSize + uint64_t(view->count) * entry;
    if (need > 0xFFFFFFFFu) return;
    if (need > log->capacity && !TachoLog_Grow(log, static_cast<uint32_t>(need * 2 > 0xFFFFFFFFu ? need : need * 2)))
        return;
    TachoLog_Header(log, 1, view->count, kTachoLogTypeView, id);
    // In up to two spans: up to the end of the storage, then from its start.
    uint32_t first = view->count;
    if (view->count > 0) {
        uint32_t p = Tacho_Iter_Physical(view, 0);
        if (p + view->count > view->wrap) first = view->wrap - p;
        const T *spans[2] = {view->base + p, view->base};
        uint32_t lengths[2] = {first, view->count - first};
        for (int s = 0; s < 2; ++s) {
            if (lengths[s] == 0) continue;
            if (serialize) {
                serialize(log->bytes, spans[s], lengths[s], &log->used);
            } else {
                std::memcpy(log->bytes + log->used, spans[s], size_t(lengths[s]) * sizeof(T));
                log->used += lengths[s] * static_cast<uint32_t>(sizeof(T));
            }
        }
    }
    TachoLog_Emit(log);
}

// In-place quicksort through the view's callbacks: the middle element becomes
// the pivot; each side is sorted through a narrowed view, restored after it.
template <class T>
void Tacho_QuickSort(Tacho_SortableIter<T> *view, Tacho_Precedes<T> precedes, void *context) {
    const uint32_t n = view->Size(&view->iter);
    if (n < 2) return;
    if (n == 2) {
        if (!precedes(view->PtrAdd_Const(&view->iter, 0), view->PtrAdd_Const(&view->iter, 1), context))
            view->Swap(&view->iter, 0, 1);
        return;
    }
    const uint32_t last = n - 1;
    view->Swap(&view->iter, n / 2, last);
    uint32_t s = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (precedes(view->PtrAdd_Const(&view->iter, i), view->PtrAdd_Const(&view->iter, last), context)) {
            view->Swap(&view->iter, i, s);
            ++s;
        }
    }
    view->Swap(&view->iter, s, last);
    const Tacho_Iter<T> saved = view->iter;
    view->Range(&view->iter, &view->iter, 0, s);
    Tacho_QuickSort(view, precedes, context);
    view->iter = saved;
    view->Range(&view->iter, &view->iter, s + 1, n);
    Tacho_QuickSort(view, precedes, context);
    view->iter = saved;
}

// The named family for every element type.
#define TACHO_ITER_FAMILY(T)                                                                            \
    inline T##_Iter T##_Iter_Range(const T##_Iter *view, uint32_t from, uint32_t to) {                  \
        return Tacho_Iter_Range(view, from, to);                                                        \
    }                                                                                                   \
    inline void T##_Iter_Interleave(const T *base, uint32_t offset, uint32_t n, uint32_t wrap, T *out1, \
                                    T *out2) {                                                          \
        Tacho_Iter_Interleave(base, offset, n, wrap, out1, out2);                                       \
    }                                                                                                   \
    inline void T##_Iter_Write(const T##_Iter *view, uint8_t id, TachoLogBuffer *log,                   \
                               Tacho_Serialize<T> serialize) {                                          \
        Tacho_Iter_Write(view, id, log, serialize);                                                     \
    }                                                                                                   \
    inline T *T##_Iter_PtrAdd_CB(T##_Iter *view, uint32_t i) { return Tacho_Iter_PtrAdd_CB(view, i); } \
    inline const T *T##_Iter_PtrAdd_Const_CB(const T##_Iter *view, uint32_t i) {                        \
        return Tacho_Iter_PtrAdd_Const_CB(view, i);                                                     \
    }                                                                                                   \
    inline T *T##_Iter_Start_CB(T##_Iter *view) { return Tacho_Iter_Start_CB(view); }                   \
    inline T *T##_Iter_End_CB(T##_Iter *view) { return Tacho_Iter_End_CB(view); }                       \
    inline uint32_t T##_Iter_Size_CB(const T##_Iter *view) { return Tacho_Iter_Size_CB(view); }         \
    inline void T##_Iter_Range_CB(T##_Iter *view, T##_Iter *out, uint32_t from, uint32_t to) {          \
        Tacho_Iter_Range_CB(view, out, from, to);                                                       \
    }                                                                                                   \
    inline void T##_Iter_Swap_CB(T##_Iter *view, uint32_t i, uint32_t j) { Tacho_Iter_Swap_CB(view, i, j); }

TACHO_ITER_FAMILY(float)
TACHO_ITER_FAMILY(uint32_t)
TACHO_ITER_FAMILY(int32_t)
TACHO_ITER_FAMILY(uint8_t)
TACHO_ITER_FAMILY(Peak)
TACHO_ITER_FAMILY(PeakPtr)

#undef TACHO_ITER_FAMILY

}  // namespace heartrate
