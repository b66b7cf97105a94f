// A header that breaks the layers on purpose: the lowest component reaching
// up to the highest. The layer check must refuse this tree.
#pragma once

#include "service/service.h"
