#pragma once
// The store-demo support library: the named notifications (notify/named.h)
// the store's demo movie posts when it starts and stops playing, and where
// the demo's program number is kept.

#include <cstdint>

namespace platform::storedemo {

inline constexpr const char *kStoreDemoMovieDidStartNotification = "com.ovrin.storedemo.movie-did-start";
inline constexpr const char *kStoreDemoMovieDidStopNotification = "com.ovrin.storedemo.movie-did-stop";

// The demo program the store set up, kept in the store demo's preferences;
// the toolkit answers kStoreDemoProgramNumberNotFound when there is none.
inline constexpr const char *kStoreDemoDomain = "com.ovrin.storedemo";
inline constexpr const char *kStoreDemoProgramNumberKey = "FProgramNumber";
inline constexpr int64_t kStoreDemoProgramNumberNotFound = 0x7FFFFFFF;

}  // namespace platform::storedemo
