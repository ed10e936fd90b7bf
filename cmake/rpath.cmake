# kestrin_install_rpath(TARGET DESTINATION): the installed TARGET, in
# DESTINATION (relative to the prefix), finds libkestrin through a run path
# relative to itself ($ORIGIN), so an install into any prefix, moved or not,
# runs without LD_LIBRARY_PATH. Nothing is set when the library goes to a
# directory the loader searches anyway (/usr/lib/x86_64-linux-gnu for a
# Debian package).
function(kestrin_install_rpath target destination)
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" system)
  if(system EQUAL -1)
    file(RELATIVE_PATH to_lib /prefix/${destination} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  endif()
endfunction()
