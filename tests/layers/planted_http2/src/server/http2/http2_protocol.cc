// A second includer of nghttp2's header: the check must refuse it.
#include <nghttp2/nghttp2.h>
