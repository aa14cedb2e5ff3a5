// What the reference host core library (libVantoHostCore.so, VantoHostCore.dll) exports: the
// classes and functions marked VANTO_HOSTCORE_API and nothing else. The library is built with
// hidden visibility (and, on Linux, a version script that keeps the standard library's
// template instantiations inside it), so a program can't come to depend on its insides.
#pragma once

#if defined(_WIN32) && defined(VANTO_HOSTCORE_BUILD)
#define VANTO_HOSTCORE_API __declspec(dllexport)
#elif defined(_WIN32)
#define VANTO_HOSTCORE_API __declspec(dllimport)
#else
#define VANTO_HOSTCORE_API __attribute__((visibility("default")))
#endif
