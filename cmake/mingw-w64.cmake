# Cross-building the Windows edition on Linux with MinGW-w64 (the posix thread model, for
# std::thread). Included by the toolchain file of each width, which sets ORRERY_WINDOWS_ARCH.
# Test programs run under Wine (see cmake/Orrery.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ORRERY_WINDOWS_ARCH})
set(orrery_mingw ${ORRERY_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${orrery_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${orrery_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${orrery_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${orrery_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
