# Every outside dependency, found once here. A missing one stops configuring with
# one line that says how to get it.
set(_mavo_setup_hint "run scripts/setup (as root) to install it")

macro(mavo_require found what)
  if(NOT ${found})
    message(FATAL_ERROR "Missing dependency: ${what}; ${_mavo_setup_hint}")
  endif()
endmacro()

find_package(Threads REQUIRED)
find_package(PkgConfig QUIET)
mavo_require(PKG_CONFIG_FOUND "pkg-config")

find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto SSL)
mavo_require(OPENSSL_FOUND "OpenSSL 3 (libssl-dev)")

find_package(nlohmann_json 3.10 QUIET)
mavo_require(nlohmann_json_FOUND "nlohmann-json (nlohmann-json3-dev)")

find_package(Boost 1.74 QUIET)
mavo_require(Boost_FOUND "Boost 1.74 (libboost1.74-dev)")

find_package(CURL QUIET)
mavo_require(CURL_FOUND "libcurl (libcurl4-openssl-dev)")

find_package(SQLite3 QUIET)
mavo_require(SQLite3_FOUND "SQLite 3 (libsqlite3-dev)")

find_package(ICU 72 QUIET COMPONENTS uc)
mavo_require(ICU_FOUND "ICU 72 (libicu-dev)")

pkg_check_modules(NGTCP2 QUIET IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
mavo_require(NGTCP2_FOUND "ngtcp2 with GnuTLS (libngtcp2-dev, libngtcp2-crypto-gnutls-dev, libgnutls28-dev)")

pkg_check_modules(BROTLI QUIET IMPORTED_TARGET libbrotlidec libbrotlienc)
mavo_require(BROTLI_FOUND "brotli (libbrotli-dev)")

pkg_check_modules(ARGON2 QUIET IMPORTED_TARGET libargon2)
mavo_require(ARGON2_FOUND "libargon2 (libargon2-dev)")

find_package(JPEG QUIET)
mavo_require(JPEG_FOUND "libjpeg-turbo (libjpeg62-turbo-dev)")
find_package(PNG QUIET)
mavo_require(PNG_FOUND "libpng (libpng-dev)")
pkg_check_modules(WEBP QUIET IMPORTED_TARGET libwebp libwebpdemux)
mavo_require(WEBP_FOUND "libwebp (libwebp-dev)")
find_package(GIF QUIET)
mavo_require(GIF_FOUND "giflib (libgif-dev)")

if(MAVO_TESTS)
  find_package(GTest QUIET)
  mavo_require(GTest_FOUND "GoogleTest (libgtest-dev, libgmock-dev)")
endif()
if(MAVO_BENCH)
  find_package(benchmark QUIET)
  mavo_require(benchmark_FOUND "Google Benchmark (libbenchmark-dev)")
endif()

# Asio with coroutines, header-only; one interface target carries the settings.
add_library(mavo_asio INTERFACE)
target_link_libraries(mavo_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(mavo_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)

# The desktop program's window, web view, tray and global shortcut.
pkg_check_modules(GTK3 QUIET IMPORTED_TARGET gtk+-3.0)
mavo_require(GTK3_FOUND "GTK 3 (libgtk-3-dev)")
pkg_check_modules(WEBKIT QUIET IMPORTED_TARGET webkit2gtk-4.1 libsoup-3.0)
mavo_require(WEBKIT_FOUND "WebKitGTK 4.1 (libwebkit2gtk-4.1-dev)")
pkg_check_modules(APPINDICATOR QUIET IMPORTED_TARGET ayatana-appindicator3-0.1)
mavo_require(APPINDICATOR_FOUND "libayatana-appindicator3 (libayatana-appindicator3-dev)")
pkg_check_modules(KEYBINDER QUIET IMPORTED_TARGET keybinder-3.0)
mavo_require(KEYBINDER_FOUND "keybinder-3.0 (libkeybinder-3.0-dev)")

pkg_check_modules(LIBSECRET QUIET IMPORTED_TARGET libsecret-1)
mavo_require(LIBSECRET_FOUND "libsecret (libsecret-1-dev)")
