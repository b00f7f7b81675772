# TESSIVO_PLATFORM=device: the program is built against the device's own
# CGI request library and log library instead of the stand-ins under
# platform/. Each is found by pkg-config (libcgihelper, libovlog) unless its
# header directory and library are given:
#   -DTESSIVO_CGIHELPER_INCLUDE_DIR=... -DTESSIVO_CGIHELPER_LIBRARY=...
#   -DTESSIVO_OVLOG_INCLUDE_DIR=...     -DTESSIVO_OVLOG_LIBRARY=...
# Either way the targets are named cgihelper and ovlog, as the stand-ins are.
foreach(library cgihelper ovlog)
  string(TOUPPER ${library} upper)
  set(TESSIVO_${upper}_INCLUDE_DIR "" CACHE PATH "Directory of the device's ${library}.h")
  set(TESSIVO_${upper}_LIBRARY "" CACHE FILEPATH "The device's lib${library}")
  add_library(${library} INTERFACE)
  if(TESSIVO_${upper}_LIBRARY)
    if(NOT TESSIVO_${upper}_INCLUDE_DIR)
      message(FATAL_ERROR "TESSIVO_${upper}_LIBRARY is set: TESSIVO_${upper}_INCLUDE_DIR must be too")
    endif()
    target_include_directories(${library} INTERFACE ${TESSIVO_${upper}_INCLUDE_DIR})
    target_link_libraries(${library} INTERFACE ${TESSIVO_${upper}_LIBRARY})
  else()
    pkg_check_modules(DEVICE_${upper} REQUIRED IMPORTED_TARGET lib${library})
    target_link_libraries(${library} INTERFACE PkgConfig::DEVICE_${upper})
  endif()
endforeach()
