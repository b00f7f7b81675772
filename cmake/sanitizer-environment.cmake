# Read by ctest in a TESSIVO_SANITIZE or TESSIVO_TSAN build: every test process, and through
# the harness every CGI child, runs with these options. A report aborts the
# process with a non-zero status and text on standard error, which fails the
# test. verify_asan_link_order=0: the harness preloads nss_wrapper ahead of
# g++'s shared ASan runtime. G_SLICE=always-malloc: GLib 2.74's slice
# allocator hides leaked blocks from LeakSanitizer (later GLib has no other
# allocator). Options already in the environment come last and so win.
get_filename_component(_tessivo_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_tessivo_sanitizer_options
  ASAN_OPTIONS "halt_on_error=1:detect_leaks=1:abort_on_error=0:verify_asan_link_order=0:detect_stack_use_after_return=1:strict_string_checks=1"
  UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1"
  LSAN_OPTIONS "suppressions=${_tessivo_source}/tests/lsan.supp:print_suppressions=0"
  # The test processes carry the runtime but are not what is checked; the
  # harness hands the program its own options. Its suppressions are built
  # into it (src/fastcgi.cpp); nss_wrapper, preloaded by the tests, takes and
  # drops its locks in ways ThreadSanitizer cannot follow, so reports of
  # misused mutexes are off, races stay on.
  TSAN_OPTIONS "report_bugs=0"
  TESSIVO_CHILD_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0")
while(_tessivo_sanitizer_options)
  list(POP_FRONT _tessivo_sanitizer_options _name _value)
  if(DEFINED ENV{${_name}})
    set(ENV{${_name}} "${_value}:$ENV{${_name}}")
  else()
    set(ENV{${_name}} "${_value}")
  endif()
endwhile()
if(NOT DEFINED ENV{G_SLICE})
  set(ENV{G_SLICE} always-malloc)
endif()
