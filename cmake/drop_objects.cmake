# CI's disk cannot hold every object of the sanitized tree next to what is
# linked from them. With CORVEL_DROP_OBJECTS every link of a program, library
# or plug-in deletes the objects it has just linked (no object here goes
# into two links), so the build holds only the objects of targets still
# waiting to link. Any later build compiles everything again: only a
# one-time build sets it.

option(CORVEL_DROP_OBJECTS "Delete each target's objects once it is linked (CI's one-time build)" OFF)
if(CORVEL_DROP_OBJECTS)
  foreach(lang C CXX)
    foreach(rule LINK_EXECUTABLE CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE)
      set(CMAKE_${lang}_${rule} "${CMAKE_${lang}_${rule}} && ${CMAKE_COMMAND} -E rm -f <OBJECTS>")
    endforeach()
  endforeach()
endif()
