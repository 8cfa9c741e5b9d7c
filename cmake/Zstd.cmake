# zstd's decompression side, built from the distribution's source package
# (unpacked under the build tree by tools/fetch-zstd-source), with our own
# zstd_deps.h in place of the library's so that it needs no C library.

set(ZSTD_ROOT ${CMAKE_BINARY_DIR}/_deps/zstd)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-zstd-source ${ZSTD_ROOT} ${BOOTIMAGE_ZSTD_VERSION}
  RESULT_VARIABLE zstd_fetch_result)
if(NOT zstd_fetch_result EQUAL 0)
  message(FATAL_ERROR "zstd source could not be obtained (run tools/setup-machine first)")
endif()

set(ZSTD_STAGED ${ZSTD_ROOT}/staged)
set(zstd_decoder_files
  common/debug.c common/entropy_common.c common/error_private.c
  common/fse_decompress.c common/xxhash.c common/zstd_common.c
  decompress/huf_decompress.c decompress/zstd_ddict.c
  decompress/zstd_decompress.c decompress/zstd_decompress_block.c
  decompress/huf_decompress_amd64.S)
file(GLOB zstd_headers RELATIVE ${ZSTD_ROOT}/src/lib
  ${ZSTD_ROOT}/src/lib/*.h ${ZSTD_ROOT}/src/lib/common/*.h ${ZSTD_ROOT}/src/lib/decompress/*.h)
set(ZSTD_DECODER_SOURCES)
foreach(f IN LISTS zstd_decoder_files zstd_headers)
  configure_file(${ZSTD_ROOT}/src/lib/${f} ${ZSTD_STAGED}/${f} COPYONLY)
endforeach()
foreach(f IN LISTS zstd_decoder_files)
  list(APPEND ZSTD_DECODER_SOURCES ${ZSTD_STAGED}/${f})
endforeach()
# The library's designed replacement point for its C library needs.
configure_file(${CMAKE_SOURCE_DIR}/lib/unpack/zstd_port/zstd_deps.h
               ${ZSTD_STAGED}/common/zstd_deps.h COPYONLY)

# DYNAMIC_BMI2: the library's run-time selection. Each decompression
# context asks CPUID (leaves 0, 1 and 7, the library's own instruction) when
# it is initialised, and takes the BMI2 path, with the library's amd64
# Huffman assembly (general registers only), only when BMI1 and BMI2 are
# reported; otherwise the plain path. The library's own choice of sequence
# decoder per block stays: forcing its prefetching one for every block ran
# about 3% faster on a 46 MiB kernel here but took a fifth more instructions.
set(ZSTD_DECODER_DEFINITIONS
  DYNAMIC_BMI2=1 ZSTD_HAVE_WEAK_SYMBOLS=0 ZSTD_TRACE=0
  ZSTD_LEGACY_SUPPORT=0 ZSTD_STRIP_ERROR_STRINGS=0 DEBUGLEVEL=0)

# Copies and fills of a size known at compile time stay inline however
# large (zstd's 64 KiB literal-buffer copies, its context copy), as string
# instructions where the compiler would otherwise call out.
set(BOOTIMAGE_INLINE_STRING_FLAGS -mmemcpy-strategy=rep_8byte:-1:noalign -mmemset-strategy=rep_8byte:-1:noalign)

# For the image.
add_library(zstd_decoder_fs OBJECT ${ZSTD_DECODER_SOURCES})
target_include_directories(zstd_decoder_fs BEFORE PRIVATE
  ${CMAKE_SOURCE_DIR}/lib/unpack/zstd_port/include ${ZSTD_STAGED} ${ZSTD_STAGED}/common)
target_compile_definitions(zstd_decoder_fs PRIVATE ${ZSTD_DECODER_DEFINITIONS} BOOTIMAGE_FREESTANDING=1)
target_compile_options(zstd_decoder_fs PRIVATE ${BOOTIMAGE_FREESTANDING_FLAGS} ${BOOTIMAGE_INLINE_STRING_FLAGS}
  -Wno-unused-parameter)
set_property(GLOBAL APPEND PROPERTY BOOTIMAGE_FS_COMPONENTS zstd_decoder_fs)

# The same decoder for host tests of the unpacker.
add_library(zstd_decoder_host STATIC ${ZSTD_DECODER_SOURCES})
target_include_directories(zstd_decoder_host BEFORE PRIVATE ${ZSTD_STAGED} ${ZSTD_STAGED}/common)
target_compile_definitions(zstd_decoder_host PRIVATE ${ZSTD_DECODER_DEFINITIONS} BOOTIMAGE_HOST=1)
target_compile_options(zstd_decoder_host PRIVATE -O2 ${BOOTIMAGE_HOST_SANITIZE_FLAGS})
target_link_options(zstd_decoder_host INTERFACE ${BOOTIMAGE_HOST_SANITIZE_FLAGS})

# Where the glue finds zstd.h and the static-only declarations.
set(ZSTD_PUBLIC_INCLUDE ${ZSTD_STAGED})
