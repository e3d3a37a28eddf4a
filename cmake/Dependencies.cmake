# Third-party libraries. Debian packages are found through pkg-config or their CMake
# packages; ggml and ONNX Runtime come from the dependency cache that scripts/setup.sh fills.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(NOT PARLEN_DEPS_CACHE)
  if(DEFINED ENV{PARLEN_DEPS_CACHE})
    set(PARLEN_DEPS_CACHE $ENV{PARLEN_DEPS_CACHE})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(PARLEN_DEPS_CACHE $ENV{XDG_CACHE_HOME}/parlen-deps)
  else()
    set(PARLEN_DEPS_CACHE $ENV{HOME}/.cache/parlen-deps)
  endif()
endif()
set(PARLEN_DEPS_CACHE ${PARLEN_DEPS_CACHE} CACHE PATH "Dependency cache filled by scripts/setup.sh")

set(PARLEN_GGML_COMMIT eaced9a156dcfc8133231a0a292cda094b9fdc78)
set(PARLEN_ORT_VERSION 1.29.0)
set(PARLEN_GGML_SOURCE ${PARLEN_DEPS_CACHE}/ggml-${PARLEN_GGML_COMMIT}/src/ggml)
set(PARLEN_ORT_ROOT ${PARLEN_DEPS_CACHE}/onnxruntime-${PARLEN_ORT_VERSION})
set(PARLEN_VAD_MODELS_DIR ${PARLEN_DEPS_CACHE}/vad-web-0.0.31)

if(NOT EXISTS ${PARLEN_GGML_SOURCE}/CMakeLists.txt OR NOT EXISTS ${PARLEN_ORT_ROOT}/.complete)
  message(FATAL_ERROR "Dependencies missing in ${PARLEN_DEPS_CACHE}: run scripts/setup.sh first")
endif()

# pkg-config modules, each as deps::<name>.
function(parlen_pkg name module)
  pkg_check_modules(PC_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(deps::${name} ALIAS PkgConfig::PC_${name})
endfunction()
parlen_pkg(sqlite3 sqlite3)
parlen_pkg(zlib zlib)
parlen_pkg(curl libcurl)
parlen_pkg(ssl openssl)
parlen_pkg(icu "icu-uc;icu-i18n")
parlen_pkg(archive libarchive)
parlen_pkg(openblas openblas)
parlen_pkg(fftw3 "fftw3;fftw3f")
parlen_pkg(soxr soxr)
parlen_pkg(sndfile sndfile)
parlen_pkg(pulse "libpulse;libpulse-simple")
parlen_pkg(secret libsecret-1)
parlen_pkg(sodium libsodium)
parlen_pkg(gio "gio-2.0;gio-unix-2.0")
parlen_pkg(gtk3 gtk+-3.0)
parlen_pkg(webkit2gtk webkit2gtk-4.1)
parlen_pkg(appindicator ayatana-appindicator3-0.1)
parlen_pkg(x11 x11)
parlen_pkg(opencc opencc)
parlen_pkg(brotlienc libbrotlienc)
parlen_pkg(brotlidec libbrotlidec)

find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)
find_path(CLD2_INCLUDE_DIR NAMES cld2/public/compact_lang_det.h REQUIRED)
add_library(deps::cld2 UNKNOWN IMPORTED GLOBAL)
set_target_properties(deps::cld2 PROPERTIES IMPORTED_LOCATION ${CLD2_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CLD2_INCLUDE_DIR})

find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
if(PARLEN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(PARLEN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime (C API). The library's SONAME is libonnxruntime.so.1. The build tree keeps its own
# copy under that name, which its programs link and load (their run path points into the build
# tree, never into the dependency cache) and which the install ships (cmake/Install.cmake).
set(PARLEN_ORT_LIBRARY ${CMAKE_BINARY_DIR}/third_party/onnxruntime/libonnxruntime.so.1)
configure_file(${PARLEN_ORT_ROOT}/lib/libonnxruntime.so ${PARLEN_ORT_LIBRARY} COPYONLY)
add_library(deps::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(deps::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${PARLEN_ORT_LIBRARY}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${PARLEN_ORT_ROOT}/include)

# ggml: only its own folder, portable CPU build, static and position independent so the
# speech library's shared object can carry it.
# SYSTEM: its headers are not ours to hold to our warning flags.
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# OpenMP (GCC's libgomp): worker threads are kept per calling thread and reused by every
# graph, and a worker waiting at a barrier spins only briefly before it sleeps, so a busy
# desktop slows a transcription down in proportion. ggml's own thread pool spins at its
# barriers without bound and collapses once other programs take the cores.
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
# Tiled matrix products (F32 and F16, AVX2/FMA/F16C) for products of many columns: an
# encoder window's products ran at a quarter of the speed with a dot product per element.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${PARLEN_GGML_SOURCE} ${CMAKE_BINARY_DIR}/third_party/ggml EXCLUDE_FROM_ALL SYSTEM)
# ggml's CPU kernels at -O3 whatever the build type: at RelWithDebInfo's -O2, GCC 12 left the
# tiled products' register tiles on the stack (their loops not unrolled), and an encoder window's
# products ran at a third of their speed, its fused attention at about half.
target_compile_options(ggml-cpu PRIVATE -O3)
# The sanitizer and fuzz builds (scripts/sanitize.sh, scripts/fuzz.sh) are there to check our
# code. ggml's CPU kernels are third-party hot loops that run many times slower instrumented
# (and compile four times slower), so those builds compile them plain and optimised; the buffers
# they work in still come from the checked allocator.
option(PARLEN_PLAIN_GGML_KERNELS "Compile ggml's CPU kernels without sanitizers, optimised" OFF)
if(PARLEN_PLAIN_GGML_KERNELS)
  target_compile_options(ggml-cpu PRIVATE -fno-sanitize=all -O3)
endif()
# ggml's graph and GGUF code runs in every model test, as the speech library does (CMakeLists.txt).
target_compile_options(ggml-base PRIVATE ${PARLEN_COMPUTE_CODE_FLAGS})
# ggml's GGUF writer hands fwrite the data of an empty vector (a null pointer with zero bytes) when
# it writes an empty array, which tests do on purpose; glibc declares that argument non-null, so
# UBSan's check of it is left out of that one third-party file.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
  set_source_files_properties(${PARLEN_GGML_SOURCE}/src/gguf.cpp TARGET_DIRECTORY ggml-base
    PROPERTIES COMPILE_OPTIONS -fno-sanitize=nonnull-attribute)
endif()
