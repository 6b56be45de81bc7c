# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, which std::thread and std::mutex need). Libraries are looked for in
# the compiler's own root and in CMAKE_PREFIX_PATH (scripts/windows-deps.sh),
# never among the build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_host}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_host} ${CMAKE_PREFIX_PATH})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_PREFIX_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine when a build step or a test needs one (Debian keeps
# wine64 out of the search path).
find_program(CONNECTOR_WINE64 wine64 PATHS /usr/lib/wine)
if(CONNECTOR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CONNECTOR_WINE64})
endif()

# pkg-config reads only the Windows libraries' files.
if(CMAKE_PREFIX_PATH)
  set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_PREFIX_PATH}/lib/pkgconfig:${CMAKE_PREFIX_PATH}/share/pkgconfig")
endif()

# Everything links statically, the C++ runtime included.
set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)
