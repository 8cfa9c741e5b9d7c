# BOOTIMAGE_SANITIZE: the host code and its tests built with ASan and UBSan
# (tools/test-all makes such a build beside the main one). Code that runs
# inside bootimage is never instrumented.
option(BOOTIMAGE_SANITIZE "Build the host code and host tests with ASan and UBSan" OFF)

set(BOOTIMAGE_HOST_SANITIZE_FLAGS)
if(BOOTIMAGE_SANITIZE)
  set(BOOTIMAGE_HOST_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
endif()

# Instruments every target defined from here down in the calling directory.
macro(sanitize_host_directory)
  if(BOOTIMAGE_SANITIZE)
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${BOOTIMAGE_HOST_SANITIZE_FLAGS}>")
    add_link_options(${BOOTIMAGE_HOST_SANITIZE_FLAGS})
  endif()
endmacro()
