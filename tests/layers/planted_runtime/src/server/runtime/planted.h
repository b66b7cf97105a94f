// Planted for the layer check's own test: the runtime may not know the
// HTTP/1 protocol that runs on top of it.
#pragma once

#include "server/http1/connection.h"
