# Android armeabi-v7a, API level 21 or later, through the NDK's own toolchain
# file. Needs:
#   ANDROID_NDK_HOME  the NDK's root (environment or -DANDROID_NDK=...)
#   ANDROID_DEPS      prefix that holds libcurl, OpenSSL and zlib built for
#                     armeabi-v7a (include/ and lib/; see docs/android.md),
#                     environment or -DVARNO_ANDROID_DEPS=...
# Everything else (ABI, API level, STL) can be overridden with -D.
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK $ENV{ANDROID_NDK_HOME})
  elseif(DEFINED ENV{ANDROID_NDK_ROOT})
    set(ANDROID_NDK $ENV{ANDROID_NDK_ROOT})
  endif()
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR "Set ANDROID_NDK_HOME (or -DANDROID_NDK=...) to an Android NDK root; "
    "'${ANDROID_NDK}/build/cmake/android.toolchain.cmake' was not found")
endif()

if(NOT ANDROID_ABI)
  set(ANDROID_ABI armeabi-v7a)
endif()
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-21)
endif()
if(NOT ANDROID_STL)
  # Every deliverable carries its own C++ runtime: the application ships no
  # libc++_shared.so and the engine executable starts without one.
  set(ANDROID_STL c++_static)
endif()
# NEON is always present on armeabi-v7a devices of API 21 and later.
if(NOT DEFINED ANDROID_ARM_NEON)
  set(ANDROID_ARM_NEON ON)
endif()

include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")

if(NOT VARNO_ANDROID_DEPS AND DEFINED ENV{ANDROID_DEPS})
  set(VARNO_ANDROID_DEPS $ENV{ANDROID_DEPS})
endif()
if(VARNO_ANDROID_DEPS)
  # The NDK's toolchain searches only inside its sysroot; add the prefix with
  # the Android builds of libcurl, OpenSSL and zlib.
  list(APPEND CMAKE_FIND_ROOT_PATH "${VARNO_ANDROID_DEPS}")
endif()
