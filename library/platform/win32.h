// <windows.h> as the library's Windows files take it: without the parts
// they do not use, and without the min and max macros that break std::min.
// Included before any other Windows header.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
