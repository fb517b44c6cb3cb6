#pragma once
// The contacts service's favourites list, as far as its observers see it:
// the two notifications posted on the process notification centre when the
// list or one of its entries changes. There is no contacts store; the
// control call posts what editing a favourite posts.

namespace platform::contacts {

// The favourites list changed (an entry was added, removed or moved).
inline constexpr const char *kFavoritesListDidChangeNotification = "com.ovrin.contacts.favoritesListDidChange";
// One favourites entry changed (its label, number or contact).
inline constexpr const char *kFavoritesEntryDidChangeNotification = "com.ovrin.contacts.favoritesEntryDidChange";

namespace control {
// Posts both notifications, the list's first, as editing a favourite does.
void postFavoriteEdited();
}  // namespace control

}  // namespace platform::contacts
