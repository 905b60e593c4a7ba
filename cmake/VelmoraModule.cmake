# Building velmora's native modules: one abi3 extension module per C++ source,
# against the CPython 3.11 limited API, on the header-only layer in include/vm.

set(VELMORA_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}/../include")

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.SABIModule)

# velmora_native_module(<target> <module name> <source> [OUTPUT_DIR <dir>])
function(velmora_native_module target modname source)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "" ${ARGN})
  Python_add_library(${target} MODULE USE_SABI 3.11 WITH_SOABI "${source}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${modname}"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE "${VELMORA_INCLUDE_DIR}")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers -Wno-cast-function-type)
  if(VELMORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${VELMORA_SANITIZE})
  endif()
  if(ARG_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  endif()
endfunction()
