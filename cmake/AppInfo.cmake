# The program's identity in one place: the version (the project version), the
# release date and the reverse-DNS desktop id. They reach the code through the
# generated header <q7r4/app_info.h> (target q7r4_app_info) and the desktop
# files through configure_file in Packaging.cmake.
if(NOT Q7R4_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "Q7R4_RELEASE_DATE must read YYYY-MM-DD, got '${Q7R4_RELEASE_DATE}'")
endif()
if(NOT Q7R4_APP_ID MATCHES "^[a-z][a-z0-9]*(\\.[a-z][a-z0-9]*)+$")
  message(FATAL_ERROR "Q7R4_APP_ID must be a lower-case reverse-DNS name, got '${Q7R4_APP_ID}'")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/app_info.h.in
               ${Q7R4_GENERATED_INCLUDE}/q7r4/app_info.h @ONLY)
add_library(q7r4_app_info INTERFACE)
target_include_directories(q7r4_app_info INTERFACE ${Q7R4_GENERATED_INCLUDE})

# The release date as Debian's change log writes it ("Tue, 15 Dec 2026
# 00:00:00 +0000"); the weekday by Zeller's congruence.
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${Q7R4_RELEASE_DATE}")
math(EXPR _y "${CMAKE_MATCH_1}")
math(EXPR _m "${CMAKE_MATCH_2}")
math(EXPR _d "${CMAKE_MATCH_3}")
set(_day_text "${CMAKE_MATCH_3}")
if(_m LESS 1 OR _m GREATER 12 OR _d LESS 1 OR _d GREATER 31)
  message(FATAL_ERROR "Q7R4_RELEASE_DATE is not a date: '${Q7R4_RELEASE_DATE}'")
endif()
set(_zm ${_m})
set(_zy ${_y})
if(_m LESS 3)
  math(EXPR _zm "${_m} + 12")
  math(EXPR _zy "${_y} - 1")
endif()
math(EXPR _h "(${_d} + (13 * (${_zm} + 1)) / 5 + ${_zy} % 100 + (${_zy} % 100) / 4 + (${_zy} / 100) / 4 + 5 * (${_zy} / 100)) % 7")
set(_weekdays Sat Sun Mon Tue Wed Thu Fri)
list(GET _weekdays ${_h} _wd)
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR _mi "${_m} - 1")
list(GET _months ${_mi} _mon)
set(Q7R4_RELEASE_DATE_RFC2822 "${_wd}, ${_day_text} ${_mon} ${_y} 00:00:00 +0000")
