// Boost.URL's compiled part: Debian ships its headers without the library.
#include <boost/url/src.hpp>
