// The one way the Win32 layer, and our host's loader on Windows, include the
// system's headers: the lean set, without the min and max macros (the core's
// headers use std::min and std::max), for Windows Vista and later (slim
// reader/writer locks).
#ifndef YULM_OS_WINDOWS_H
#define YULM_OS_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif
