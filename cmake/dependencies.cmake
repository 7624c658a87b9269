# The libraries every build of the project links against (the main build and the fuzz build).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(sdbus-c++ 1.2 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
find_package(Protobuf 3.21 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
find_package(PNG REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# What libnimbet_core.a needs at link time, in one place: the main build links nimbet_core
# against it and the fuzz build links the ordinary build's archives against the same list.
set(NIMBET_CORE_LIBRARIES
  Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt
  SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ZLIB::ZLIB
  BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD PkgConfig::RE2 PkgConfig::ICU PNG::PNG PkgConfig::WEBP
  SDBusCpp::sdbus-c++ protobuf::libprotobuf PkgConfig::GRPCPP Threads::Threads)
# The credential store's own archive (libnimbet_secret.a) needs libsecret besides.
set(NIMBET_SECRET_LIBRARIES PkgConfig::LIBSECRET)
