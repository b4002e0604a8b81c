# The Unicode tables (white space, printable characters, simple case
# mapping), made at configure time from the build machine's ICU by
# tools/unicode-tables, so that the program itself needs no ICU at run time.
# Made again when their generator changes.
set(TARVEX_UNICODE_TABLES_DIR ${CMAKE_BINARY_DIR}/gen-unicode)
set(unicode_tables ${TARVEX_UNICODE_TABLES_DIR}/unicode_tables.inc)
set(unicode_sources ${CMAKE_SOURCE_DIR}/tools/unicode-tables/gen.cpp ${CMAKE_SOURCE_DIR}/tools/unicode-tables/unicode_icu.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unicode_sources})
set(stale FALSE)
foreach(src ${unicode_sources})
  if(${src} IS_NEWER_THAN ${unicode_tables})
    set(stale TRUE)
  endif()
endforeach()
if(stale)
  find_program(HOST_CXX NAMES g++ c++ REQUIRED)
  file(MAKE_DIRECTORY ${TARVEX_UNICODE_TABLES_DIR})
  execute_process(
    COMMAND ${HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tools/unicode-tables/gen.cpp
            ${CMAKE_SOURCE_DIR}/tools/unicode-tables/unicode_icu.cpp -licuuc -o ${TARVEX_UNICODE_TABLES_DIR}/gen
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot build the Unicode table generator (needs the build machine's g++ and libicu-dev)")
  endif()
  execute_process(COMMAND ${TARVEX_UNICODE_TABLES_DIR}/gen OUTPUT_FILE ${unicode_tables} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${unicode_tables})
    message(FATAL_ERROR "the Unicode table generator failed")
  endif()
endif()
