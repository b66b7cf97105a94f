// Planted for the layer check's own test: only the ring's owner may use
// liburing directly.
#include <liburing.h>
