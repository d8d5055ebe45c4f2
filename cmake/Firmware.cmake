# Turns the firmware build options into one generated header,
# <q7r4/firmware.h>, the single place in the code that holds them.
function(q7r4_check_byte name value)
  if(NOT value MATCHES "^(0[xX][0-9a-fA-F][0-9a-fA-F]?|[0-9]+)$")
    message(FATAL_ERROR "${name} must be one byte (decimal or 0x..), got '${value}'")
  endif()
  math(EXPR v "${value}")
  if(v LESS 0 OR v GREATER 255)
    message(FATAL_ERROR "${name} must lie in 0..255, got '${value}'")
  endif()
endfunction()

q7r4_check_byte(Q7R4_SEAL_BYTE "${Q7R4_SEAL_BYTE}")
q7r4_check_byte(Q7R4_SCRAMBLE_STEP "${Q7R4_SCRAMBLE_STEP}")

string(STRIP "${Q7R4_TAG_BYTES}" _tags)
string(REGEX REPLACE "[ \t,]+" ";" _tags "${_tags}")
list(LENGTH _tags _n)
if(NOT _n EQUAL 8)
  message(FATAL_ERROR "Q7R4_TAG_BYTES must hold eight hex bytes, got '${Q7R4_TAG_BYTES}'")
endif()
set(Q7R4_TAG_BYTES_INIT "")
foreach(b IN LISTS _tags)
  if(NOT b MATCHES "^(0[xX])?[0-9a-fA-F][0-9a-fA-F]?$")
    message(FATAL_ERROR "Q7R4_TAG_BYTES: '${b}' is not a hex byte")
  endif()
  string(REGEX REPLACE "^0[xX]" "" b "${b}")
  string(APPEND Q7R4_TAG_BYTES_INIT "0x${b}, ")
endforeach()

set(Q7R4_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_SOURCE_DIR}/cmake/firmware.h.in
               ${Q7R4_GENERATED_INCLUDE}/q7r4/firmware.h @ONLY)

add_library(q7r4_firmware INTERFACE)
target_include_directories(q7r4_firmware INTERFACE ${Q7R4_GENERATED_INCLUDE})
