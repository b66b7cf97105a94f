// The header that planted.h reaches up to.
#pragma once
