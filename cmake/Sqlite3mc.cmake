# SQLite with the cipher extension, built from the amalgamation that
# scripts/install-deps.sh unpacks. It is the only SQLite in any of our
# processes: libvexa exports its API, and it carries Debian's feature set so
# that libraries such as GDAL, which expect the system SQLite, work through it.
set(SQLITE3MC_DIR "${VARELTO_DEPS_DIR}/sqlite3mc")
if(NOT EXISTS "${SQLITE3MC_DIR}/sqlite3.c")
  message(FATAL_ERROR "${SQLITE3MC_DIR}/sqlite3.c is missing: run scripts/install-deps.sh first")
endif()

add_library(sqlite3mc OBJECT "${SQLITE3MC_DIR}/sqlite3.c")
target_include_directories(sqlite3mc SYSTEM PUBLIC "${SQLITE3MC_DIR}")
target_compile_definitions(sqlite3mc PRIVATE
  "SQLITE_API=__attribute__((visibility(\"default\")))"
  SQLITE_ENABLE_RTREE SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_SOUNDEX
  SQLITE_ENABLE_UNLOCK_NOTIFY SQLITE_THREADSAFE=1)
# Third-party C: no warnings, always optimised, never instrumented.
target_compile_options(sqlite3mc PRIVATE -w -O2)
target_link_libraries(sqlite3mc PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
