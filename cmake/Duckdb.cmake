# The database engine, built once per machine by scripts/build-duckdb into a per-user cache.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-duckdb --path
  OUTPUT_VARIABLE DUCKDB_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE duckdb_path_rc)
if(NOT duckdb_path_rc EQUAL 0 OR NOT EXISTS "${DUCKDB_DIR}/BUILT")
  message(FATAL_ERROR "The database engine is not built yet (expected in ${DUCKDB_DIR}); run scripts/setup")
endif()
message(STATUS "Database engine: ${DUCKDB_DIR}")

set(duckdb_src ${DUCKDB_DIR}/package/src/duckdb)
add_library(duckdb_engine STATIC IMPORTED GLOBAL)
set_target_properties(duckdb_engine PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_DIR}/lib/libduckdb_static.a
  INTERFACE_INCLUDE_DIRECTORIES "${duckdb_src}/src/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
# The engine's headers are not ours: no warnings from them.
set_property(TARGET duckdb_engine APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${duckdb_src}/src/include")
add_library(duckdb::duckdb ALIAS duckdb_engine)
# The engine's own defines, for our code that the engine's patches call into.
file(STRINGS "${DUCKDB_DIR}/package/defines.txt" duckdb_engine_defines)
