# cmake -DSOURCE_DIR=<tree> -DINPUT=<file.cl> -DOUTPUT=<file.cpp> -P embed_kernel_source.cmake
# Writes OUTPUT: the C++ definition of kv_opencl_kernel_source, the text of
# INPUT with every #include "..." of the tree replaced by that file's text
# (recursively; the headers' own guards keep repeated ones harmless), so the
# OpenCL compiler gets the one kernel source without any include path.
cmake_minimum_required(VERSION 3.20)

function(kv_expand file out)
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  list(REMOVE_DUPLICATES includes)
  foreach(line ${includes})
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" name "${line}")
    kv_expand("${name}" inner)
    string(REPLACE "${line}" "// ---- ${name}\n${inner}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

kv_expand("${INPUT}" source)
string(FIND "${source}" ")kv_source\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the kernel source holds the raw string's end marker")
endif()
set(content "// Generated from ${INPUT} by cmake/embed_kernel_source.cmake: do not edit.\n#include \"gpu/opencl/opencl_backend.h\"\n\nconst char kv_opencl_kernel_source[] = R\"kv_source(${source})kv_source\";\n")
# Rewritten only when it changes, so an unchanged source rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
