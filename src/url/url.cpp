// URL parsing, escaping and writing.
#include "url/url.hpp"
