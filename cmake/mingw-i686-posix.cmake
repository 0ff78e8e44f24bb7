# The station's tree: the same target with MinGW's posix thread model, whose
# std::thread and std::mutex the station needs (the dashboard, the database
# thread).  production.dll stays on the win32 model: the posix model would
# link libwinpthread into it, with imports that Windows XP lacks.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
