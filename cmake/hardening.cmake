# The hardening flags that Debian's own packages get (dpkg-buildflags with
# hardening=+all), for every target. A flag that the toolchain's own flags
# (CMAKE_<LANG>_FLAGS, CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS) already set, or
# switch off, is left to them: a device maker's toolchain stays in charge.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

set(hardening_given "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} $ENV{CFLAGS} $ENV{CXXFLAGS} $ENV{CPPFLAGS}")
set(hardening_given_link "${CMAKE_EXE_LINKER_FLAGS} $ENV{LDFLAGS}")

# Level 3 needs the compiler's dynamic object sizes (GCC 12, clang 9).
if(NOT hardening_given MATCHES "_FORTIFY_SOURCE")
  check_cxx_source_compiles("
    #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
    #error no dynamic object size
    #endif
    int main() { return 0; }" TESSIVO_HAS_DYNAMIC_OBJECT_SIZE)
  if(TESSIVO_HAS_DYNAMIC_OBJECT_SIZE)
    set(fortify_level 3)
  else()
    set(fortify_level 2)
  endif()
  # The checks need the optimiser; a build without it would only warn.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${fortify_level}>")
endif()

if(NOT hardening_given MATCHES "-f(no-)?stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()

check_cxx_compiler_flag(-fstack-clash-protection TESSIVO_HAS_STACK_CLASH_PROTECTION)
if(TESSIVO_HAS_STACK_CLASH_PROTECTION AND NOT hardening_given MATCHES "-f(no-)?stack-clash-protection")
  add_compile_options(-fstack-clash-protection)
endif()

# Control-flow protection exists on x86 only; ARM has its own (-mbranch-protection).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$"
   AND NOT hardening_given MATCHES "-f(no-)?cf-protection")
  check_cxx_compiler_flag(-fcf-protection TESSIVO_HAS_CF_PROTECTION)
  if(TESSIVO_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
endif()

if(NOT hardening_given_link MATCHES "relro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT hardening_given_link MATCHES "-z,(now|lazy)|-z (now|lazy)")
  add_link_options(LINKER:-z,now)
endif()
