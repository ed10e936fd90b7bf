# Sanitized builds: KESTRIN_SANITIZE is a list for -fsanitize= ("address,undefined",
# "thread"), applied to every target. Any report ends the program with an error,
# so a run with a report cannot pass.
set(KESTRIN_SANITIZE "" CACHE STRING "Sanitizers for every target, as for -fsanitize= (empty: none)")
if(KESTRIN_SANITIZE)
  add_compile_options(-fsanitize=${KESTRIN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KESTRIN_SANITIZE})
  # GCC's instrumentation makes it warn of uninitialised members inside
  # libstdc++'s own headers (std::function, shared_ptr) where a plain build
  # does not: noise, not findings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
