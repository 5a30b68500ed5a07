/*
 * How the family's libraries (the module, the serial link library DeVo232
 * and its stand-ins) name their entry points: plain C names, cdecl on
 * Windows, visible outside the library. One macro for all of them.
 */
#ifndef ZARAZOZ232_EXPORT_H
#define ZARAZOZ232_EXPORT_H

#if defined(_WIN32)
#define ZARAZOZ_CALL __cdecl
/* Hosts only import; a library of the family defines ZARAZOZ_BUILDING_LIBRARY. */
#if defined(ZARAZOZ_BUILDING_LIBRARY)
#define ZARAZOZ_EXPORT __declspec(dllexport)
#else
#define ZARAZOZ_EXPORT
#endif
#else
#define ZARAZOZ_CALL
#define ZARAZOZ_EXPORT __attribute__((visibility("default")))
#endif

#endif
