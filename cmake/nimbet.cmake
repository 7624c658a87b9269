# Collects the .cpp files of the given folders (missing folders are fine).
function(nimbet_glob_sources out)
  set(result "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A static library of the given sources; an interface library while there are none yet.
function(nimbet_library name)
  if(ARGN)
    add_library(${name} STATIC ${ARGN})
    set(${name}_KIND PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    set(${name}_KIND INTERFACE PARENT_SCOPE)
  endif()
endfunction()

# C++ code of the given .proto files (paths under proto/), generated at build time into
# <build>/gen/proto/ so that a clean clone builds; the sources go to `out`. Include them as
# "proto/<name>.pb.h", and only from .cpp files: the generated headers are heavy.
function(nimbet_protobuf out)
  set(result "")
  set(gen_dir ${CMAKE_BINARY_DIR}/gen/proto)
  file(MAKE_DIRECTORY ${gen_dir})
  foreach(proto IN LISTS ARGN)
    get_filename_component(name ${proto} NAME_WE)
    set(src ${CMAKE_SOURCE_DIR}/${proto})
    add_custom_command(
      OUTPUT ${gen_dir}/${name}.pb.cc ${gen_dir}/${name}.pb.h
      COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${CMAKE_SOURCE_DIR}/proto ${src}
      DEPENDS ${src} protobuf::protoc
      COMMENT "Generating C++ code of ${proto}"
      VERBATIM)
    set_source_files_properties(${gen_dir}/${name}.pb.cc PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    list(APPEND result ${gen_dir}/${name}.pb.cc)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Files shipped inside the program as generated C++ data, so no file is read from disk at run
# time: `nimbet_embed_files(target name base files...)` (paths relative to `base` under the
# source tree) adds <build>/gen/embedded/<name>.{h,cpp} to `target`. Include
# "embedded/<name>.h"; `nimbet::embedded::<name>()` lists the files by their relative paths.
function(nimbet_embed_files target name base)
  set(gen_dir ${CMAKE_BINARY_DIR}/gen/embedded)
  file(MAKE_DIRECTORY ${gen_dir})
  set(inputs "")
  foreach(rel IN LISTS ARGN)
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/${base}/${rel})
  endforeach()
  string(REPLACE ";" "|" joined "${ARGN}")
  add_custom_command(
    OUTPUT ${gen_dir}/${name}.h ${gen_dir}/${name}.cpp
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DBASE=${CMAKE_SOURCE_DIR}/${base} "-DFILES=${joined}"
            -DOUT=${gen_dir}/${name} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${base}"
    VERBATIM)
  set_source_files_properties(${gen_dir}/${name}.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${gen_dir}/${name}.h ${gen_dir}/${name}.cpp)
endfunction()
