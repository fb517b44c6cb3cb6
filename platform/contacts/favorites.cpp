/*
 * Announces a favourites edit without making one: two posts on the default centre, no store
 * touched.
 */
#include "platform/contacts/favorites.h"

#include "platform/notify/center.h"

namespace platform::contacts::control {

void postFavoriteEdited() {
    auto &center = notify::Center::defaultCenter();
    center.post(kFavoritesListDidChangeNotification);
    center.post(kFavoritesEntryDidChangeNotification);
}

}  // namespace platform::contacts::control
