// Boost.URL's compiled part, for builds without its library (Windows).
#include <boost/url/src.hpp>
