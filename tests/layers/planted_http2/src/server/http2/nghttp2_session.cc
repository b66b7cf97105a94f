// The owner of nghttp2's headers: this include passes.
#include <nghttp2/nghttp2.h>
