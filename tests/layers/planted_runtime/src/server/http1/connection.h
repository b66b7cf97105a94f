// Planted for the layer check's own test: the header the runtime reaches up to.
#pragma once
