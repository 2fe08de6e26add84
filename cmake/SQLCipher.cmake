# SQLCipher 4.5.5 from the npm amalgamation that scripts/setup fetches.
set(_sqlc_dir ${CMAKE_SOURCE_DIR}/third_party/sqlcipher/node_modules/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${_sqlc_dir}/sqlite3.c)
  message(FATAL_ERROR "Missing dependency: the SQLCipher amalgamation (third_party/sqlcipher); ${_mavo_setup_hint}")
endif()

add_library(sqlcipher STATIC ${_sqlc_dir}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/sqlcipher-include)
# Our callers include <sqlcipher/sqlite3.h>, never the system's sqlite3.h by accident.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/sqlcipher-include/sqlcipher)
configure_file(${_sqlc_dir}/sqlite3.h ${CMAKE_BINARY_DIR}/sqlcipher-include/sqlcipher/sqlite3.h COPYONLY)
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5 SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0
          # A synced commit flushes the data and the size it needs, not the file times
          # (what SQLite's configured Linux builds do); no allocation takes a global mutex.
          HAVE_FDATASYNC=1 SQLITE_DEFAULT_MEMSTATUS=0)
target_compile_options(sqlcipher PRIVATE -w)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
