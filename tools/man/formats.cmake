# Writes a manual page with its list of output formats taken from
# `fbconvert --list-formats`, the conversion core's table: the manual never
# lists a format the program lacks, nor leaves one out.
# cmake -DFBCONVERT=... -DIN=page.1 -DOUT=page.1 -P formats.cmake
execute_process(COMMAND ${FBCONVERT} --list-formats OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FBCONVERT} --list-formats failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(roff "")
foreach(line ${lines})
  string(REGEX REPLACE " .*" "" name "${line}")
  if(name)
    string(APPEND roff ".BR ${name} ,\n")
  endif()
endforeach()
# The last name ends the sentence.
string(REGEX REPLACE " ,\n$" " .\n" roff "${roff}")
string(STRIP "${roff}" roff)
file(READ ${IN} page)
string(REPLACE "@FORMATS@" "${roff}" page "${page}")
file(WRITE ${OUT} "${page}")
