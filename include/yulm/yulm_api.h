/* YULM_API marks every name the library exports. On Windows it is
   __declspec(dllexport) while the library itself is built
   (YULM_BUILDING_LIBRARY), nothing for programs that link the library's
   objects statically (YULM_STATIC), and __declspec(dllimport) for everyone
   else, so a DLL's data and function addresses are the DLL's own in its
   users too. Elsewhere it is empty: the export list decides. C and C++. */
#ifndef YULM_API_H
#define YULM_API_H

#if defined(_WIN32)
#if defined(YULM_BUILDING_LIBRARY)
#define YULM_API __declspec(dllexport)
#elif defined(YULM_STATIC)
#define YULM_API
#else
#define YULM_API __declspec(dllimport)
#endif
#else
#define YULM_API
#endif

#endif
