#pragma once
// The store-demo support library: the named notifications (notify/named.h)
// the store's demo movie posts when it starts and stops playing.

namespace platform::storedemo {

inline constexpr const char *kStoreDemoMovieDidStartNotification = "com.ovrin.storedemo.movie-did-start";
inline constexpr const char *kStoreDemoMovieDidStopNotification = "com.ovrin.storedemo.movie-did-stop";

}  // namespace platform::storedemo
