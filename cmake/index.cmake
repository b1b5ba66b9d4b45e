# The call index: RTP stream figures (src/quality/, pure), the SQLite writer
# (src/index/) and the finder, callhaven-find (src/find/), built beside
# callhaven and installed beside it.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_package(Threads REQUIRED)

# The schema is one file, src/index/schema.sql, shared with the readers; the
# writer carries it as a string literal made from it here.
set(callhaven_schema_file ${CMAKE_SOURCE_DIR}/src/index/schema.sql)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${callhaven_schema_file})
file(READ ${callhaven_schema_file} callhaven_schema_text)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/index/schema.inc
  CONTENT "R\"schema(@callhaven_schema_text@)schema\"\n" @ONLY)

file(GLOB quality_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/quality/*.cpp)
add_library(callhaven_quality STATIC ${quality_sources})
target_include_directories(callhaven_quality PUBLIC ${CMAKE_SOURCE_DIR}/src)

file(GLOB index_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/index/*.cpp)
add_library(callhaven_index STATIC ${index_sources})
target_include_directories(callhaven_index PUBLIC ${CMAKE_SOURCE_DIR}/src
  PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(callhaven_index PUBLIC callhaven_quality PkgConfig::SQLITE3 Threads::Threads)

file(GLOB find_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/find/*.cpp)
list(FILTER find_sources EXCLUDE REGEX "/callhaven_find\\.cpp$")
add_library(callhaven_find_core STATIC ${find_sources})
target_include_directories(callhaven_find_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(callhaven_find_core PUBLIC PkgConfig::SQLITE3)

add_executable(callhaven-find ${CMAKE_SOURCE_DIR}/src/find/callhaven_find.cpp)
target_link_libraries(callhaven-find PRIVATE callhaven_find_core)

if(BUILD_TESTING AND TARGET callhaven_tests)
  target_link_libraries(callhaven_tests PRIVATE callhaven_index callhaven_find_core)
  target_compile_definitions(callhaven_tests PRIVATE
    CALLHAVEN_FIND_BIN="$<TARGET_FILE:callhaven-find>")
  add_dependencies(callhaven_tests callhaven-find)
endif()

foreach(t callhaven_quality callhaven_index callhaven_find_core callhaven-find)
  target_compile_options(${t} PRIVATE -Wconversion -Wshadow)
endforeach()
