# Compile rules for code that runs inside bootimage, and the helper that
# builds each such component twice: once freestanding for the image, once
# for the host tests from the same sources.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE BOOTIMAGE_COMPILER_INCLUDE
                OUTPUT_STRIP_TRAILING_WHITESPACE)

# No SSE/x87, no red zone, no stack protector, position-independent without
# a GOT (everything hidden), no unwind tables, only the compiler's own headers.
set(BOOTIMAGE_FREESTANDING_FLAGS
  -ffreestanding -nostdinc -isystem ${BOOTIMAGE_COMPILER_INCLUDE}
  -fno-stack-protector -mno-red-zone -mgeneral-regs-only -mno-sse -mno-mmx -mno-80387
  -fPIE -fvisibility=hidden -include ${CMAKE_SOURCE_DIR}/lib/hidden_visibility.h
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
  -fno-common -ffunction-sections -fdata-sections -fno-strict-aliasing
  -O2 -Wall -Wextra)
set(BOOTIMAGE_FREESTANDING_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

# add_boot_component(NAME SOURCES ...)
# Makes NAME_fs, an object library for the image, and NAME_host, a static
# library of the same sources for host tests (BOOTIMAGE_HOST defined).
# Assembly sources go only into NAME_fs.
function(add_boot_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HOST_SOURCES;FS_SOURCES" ${ARGN})
  add_library(${name}_fs OBJECT ${ARG_SOURCES} ${ARG_FS_SOURCES})
  target_include_directories(${name}_fs PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name}_fs PRIVATE ${BOOTIMAGE_FREESTANDING_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${BOOTIMAGE_FREESTANDING_CXX_FLAGS}>)
  target_compile_definitions(${name}_fs PRIVATE BOOTIMAGE_FREESTANDING=1)
  set_property(GLOBAL APPEND PROPERTY BOOTIMAGE_FS_COMPONENTS ${name}_fs)

  set(host_sources)
  foreach(src IN LISTS ARG_SOURCES ARG_HOST_SOURCES)
    if(NOT src MATCHES "\\.S$")
      list(APPEND host_sources ${src})
    endif()
  endforeach()
  if(host_sources)
    add_library(${name}_host STATIC ${host_sources})
    target_include_directories(${name}_host PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_compile_definitions(${name}_host PUBLIC BOOTIMAGE_HOST=1)
    target_compile_options(${name}_host PRIVATE -Wall -Wextra ${BOOTIMAGE_HOST_SANITIZE_FLAGS})
    target_link_options(${name}_host INTERFACE ${BOOTIMAGE_HOST_SANITIZE_FLAGS})
  endif()
endfunction()
