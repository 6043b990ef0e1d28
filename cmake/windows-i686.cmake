# The shipped Windows edition: 32-bit x86, so that it loads the 32-bit portal library servers hand out.
set(ORRERY_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
