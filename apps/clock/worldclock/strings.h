#pragma once
// The world clock's texts: from the app's bundle by key, else the default.

#include <string>

namespace apps {

std::string TWCLocalizedString(const std::string &key, const std::string &defaultValue);
// A format of "%@" or "%1$@"/"%2$@" arguments filled with first and second;
// a format that names neither is returned as it is.
std::string TWCFormatTwoObjects(const std::string &format, const std::string &first, const std::string &second);
bool TWCMakingLaunchImage();

}  // namespace apps
