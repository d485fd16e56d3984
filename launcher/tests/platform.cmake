# The POSIX stand-ins; the Win32 layer has its own tests in the cross build.
if(NOT WIN32)
  vh_add_test(platform_tests SOURCES platform_test.cpp LIBS vh_platform)
endif()
