// Planted for the layer check's own test: a second file that reaches for
// the TLS library instead of going through the engine.
#include <openssl/err.h>
