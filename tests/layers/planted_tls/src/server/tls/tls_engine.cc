// Planted for the layer check's own test: the TLS library's owner, which
// may include it.
#include <openssl/ssl.h>
