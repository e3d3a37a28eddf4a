# Unity builds: each target's C++ sources are compiled in groups of PARLEN_UNITY_BATCH, one
# translation unit per group. Most of a source's compile time here is the headers and templates it
# shares with its neighbours (JSON, GoogleTest's assertions, the standard library): a group of
# eight plugin sources compiled in a third of their separate time, a test program's dozen sources
# in a third. Each build compiles the tree once, but the test command builds it three times
# (plainly, under the sanitizers, and the fuzz targets), so this is most of its compile time.
#
# A group's file includes its sources by their path from the repository root, so it reads the
# same in every checkout and the compiler cache serves one worktree's objects to another.
# Sources stay listed in their module's CMakeLists.txt as before. A source that cannot share a
# translation unit with its neighbours is marked SKIP_UNITY_BUILD_INCLUSION in its module list
# (and compiled alone); generated sources and sources with their own compile settings are left
# alone as well. PARLEN_UNITY_BUILD=OFF compiles every source on its own, as an editor's
# language server wants it.
option(PARLEN_UNITY_BUILD "Compile each target's C++ sources in groups, one translation unit per group" ON)
set(PARLEN_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit")

# Names that several sources of one target define for themselves, inside an unnamed namespace
# (a source's log target, a test's table row): the group renames them in each of its sources
# (kTarget becomes kTarget_unity0 in the first, kTarget_unity1 in the second), so each source
# keeps its own. A name here must not appear in any header: a header is read once per group,
# under the first source's name, and the other sources would then miss it (a compile error, not a
# silent change). Two sources of a target that define the same other name in the same namespace
# fail to compile as one; add the name here or give one of them another.
set(PARLEN_UNITY_FILE_LOCAL_NAMES
  kTarget kLogTarget Case kPi kMiB kOutOfMemory
  DisplayCloser DisplayPtr take_status DigestContext Fd is_optional always_abort kV kTs kNoTs kCommit)

# Sources compiled alone, each with its reason: a name the group cannot rename (it appears in
# headers too), or a check that holds only in a source compiled on its own.
set(PARLEN_UNITY_ALONE
  # Its file-local type constants (kText, kBool, ...) and record() builder have namesakes in
  # exported_types.cpp, its neighbour, that differ from them.
  src/lib/registry/command_registry.cpp
  # Its class of the header holds members of file-local types, which GCC accepts only in the
  # source being compiled (-Wsubobject-linkage).
  platform/linux/keys/x11_event_source.cpp)

# The targets of DIR and of every folder below it that lies in this repository (ggml's folder,
# added from the dependency cache, is not).
function(parlen_unity_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${sub}" NORMALIZE inside)
    if(inside)
      parlen_unity_targets(${sub} below)
      list(APPEND targets ${below})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether SOURCE (absolute) of TARGET may join a group; its path from the repository root in OUT.
function(parlen_unity_member target source out)
  set(${out} "" PARENT_SCOPE)
  if(NOT source MATCHES "\\.(cpp|cc)$")
    return()
  endif()
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${source}" NORMALIZE in_tree)
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" NORMALIZE in_build)
  if(NOT in_tree OR in_build)
    return()
  endif()
  foreach(property GENERATED HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS
      COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
    if(value)
      return()
    endif()
  endforeach()
  get_source_file_property(language "${source}" TARGET_DIRECTORY ${target} LANGUAGE)
  if(language AND NOT language STREQUAL "CXX")
    return()
  endif()
  cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
  if(relative IN_LIST PARLEN_UNITY_ALONE)
    return()
  endif()
  set(${out} ${relative} PARENT_SCOPE)
endfunction()

function(parlen_unity_target target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept)
  set(members)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE absolute)
    parlen_unity_member(${target} "${absolute}" member)
    if(member)
      list(APPEND members ${member})
    else()
      list(APPEND kept ${absolute})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # A group takes each folder's next source in turn: the sources of one folder share a namespace
  # and often a file-local name (a model family's kFamily in each of its files), sources of
  # different folders seldom do.
  set(folders)
  foreach(member IN LISTS members)
    cmake_path(GET member PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "folder_${folder}" folder)
    if(NOT DEFINED ${folder})
      list(APPEND folders ${folder})
    endif()
    list(APPEND ${folder} ${member})
  endforeach()
  set(members)
  set(left ${count})
  while(left GREATER 0)
    foreach(folder IN LISTS folders)
      if(${folder})
        list(POP_FRONT ${folder} member)
        list(APPEND members ${member})
        math(EXPR left "${left} - 1")
      endif()
    endforeach()
  endwhile()
  set(groups)
  math(EXPR last_group "(${count} + ${PARLEN_UNITY_BATCH} - 1) / ${PARLEN_UNITY_BATCH} - 1")
  foreach(index RANGE 0 ${last_group})
    math(EXPR start "${index} * ${PARLEN_UNITY_BATCH}")
    list(SUBLIST members ${start} ${PARLEN_UNITY_BATCH} group)
    set(content "// Generated by cmake/Unity.cmake: these sources of ${target}, compiled as one.\n")
    set(n 0)
    foreach(member IN LISTS group)
      foreach(name IN LISTS PARLEN_UNITY_FILE_LOCAL_NAMES)
        string(APPEND content "#define ${name} ${name}_unity${n}\n")
      endforeach()
      string(APPEND content "#include \"${member}\"\n")
      foreach(name IN LISTS PARLEN_UNITY_FILE_LOCAL_NAMES)
        string(APPEND content "#undef ${name}\n")
      endforeach()
      math(EXPR n "${n} + 1")
    endforeach()
    set(file ${binary_dir}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND groups ${file})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${groups})
  # The groups include their sources by their path from the repository root.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# Called once, at the end of the top-level CMakeLists.txt, when every source is known. A target
# whose module list sets its property PARLEN_UNITY_BUILD to OFF keeps one translation unit per
# source.
function(parlen_unity_build)
  if(NOT PARLEN_UNITY_BUILD)
    return()
  endif()
  parlen_unity_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(grouped ${target} PARLEN_UNITY_BUILD)
    if(grouped STREQUAL "grouped-NOTFOUND" OR grouped)
      parlen_unity_target(${target})
    endif()
  endforeach()
endfunction()
