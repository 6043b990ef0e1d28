# The 64-bit Windows build, kept compiling and linking beside the shipped 32-bit edition.
set(ORRERY_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
