// The build's version numbers, shared by the start-up's version text and the programs' --version.
// A firmware build may set them on the compiler's command line.
#pragma once

#ifndef KOV_VERSION_MAJOR
#define KOV_VERSION_MAJOR 1
#endif
#ifndef KOV_VERSION_MINOR
#define KOV_VERSION_MINOR 252
#endif
#ifndef KOV_BUILD_NUMBER
#define KOV_BUILD_NUMBER "21110"
#endif
#ifndef KOV_COMPONENT_VERSION
#define KOV_COMPONENT_VERSION "1.3.5"
#endif

#define KOV_STRINGIFY_(x) #x
#define KOV_STRINGIFY(x) KOV_STRINGIFY_(x)

// "1.252.21110(1.3.5)": major, minor, build number and component version, as the version text
// starts.
inline constexpr char const kKovVersion[] =
    KOV_STRINGIFY(KOV_VERSION_MAJOR) "." KOV_STRINGIFY(KOV_VERSION_MINOR) "." KOV_BUILD_NUMBER
                                                                          "(" KOV_COMPONENT_VERSION ")";
