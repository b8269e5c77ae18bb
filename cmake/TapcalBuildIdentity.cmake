# What identifies a Windows build: the project's version, the commit it was
# configured from, its architecture and the calling conventions it calls the
# vendors' libraries with. The version resources of tapcal.exe and
# DispResources.dll and the head of the package's guide are all made from
# these, so that the three cannot disagree.

# The commit, its first 12 hex digits, or "unknown" for a tree outside git (an
# unpacked source archive) unless TAPCAL_SOURCE_COMMIT names it. The full hash
# cut, not git's short form: that follows core.abbrev and grows when a prefix
# becomes ambiguous, and the commit's length would change the package's bytes. Configuring again
# after a commit is needed for the new one to show; CMake does so by itself,
# as the files that name the checked out commit are dependencies of the
# configuration.
set(TAPCAL_SOURCE_COMMIT "" CACHE STRING
    "The commit that the sources are, for a source tree without git's history")
set(TAPCAL_COMMIT unknown)
find_program(TAPCAL_GIT git)
if(TAPCAL_SOURCE_COMMIT)
  # A full hash is cut as git's is, so that both name a commit alike.
  if(TAPCAL_SOURCE_COMMIT MATCHES "^[0-9a-f]+$")
    string(SUBSTRING ${TAPCAL_SOURCE_COMMIT} 0 12 TAPCAL_COMMIT)
  else()
    set(TAPCAL_COMMIT ${TAPCAL_SOURCE_COMMIT})
  endif()
elseif(TAPCAL_GIT)
  execute_process(COMMAND ${TAPCAL_GIT} rev-parse --verify HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE tapcal_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE tapcal_git_result ERROR_QUIET)
  if(tapcal_git_result EQUAL 0 AND tapcal_head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING ${tapcal_head} 0 12 TAPCAL_COMMIT)
    # HEAD itself, and the branch file it points at (HEAD changes with a
    # checkout, the branch file with every commit on the branch).
    execute_process(COMMAND ${TAPCAL_GIT} rev-parse --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE tapcal_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(ref HEAD ${tapcal_branch})
      execute_process(COMMAND ${TAPCAL_GIT} rev-parse --path-format=absolute --git-path ${ref}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE tapcal_ref_file OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      if(tapcal_ref_file AND EXISTS ${tapcal_ref_file})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     ${tapcal_ref_file})
      endif()
    endforeach()
  endif()
endif()
set(TAPCAL_PRODUCT_VERSION "${PROJECT_VERSION}+${TAPCAL_COMMIT}")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TAPCAL_ARCH_TEXT "64-bit (x64)")
else()
  set(TAPCAL_ARCH_TEXT "32-bit (x86)")
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TAPCAL_CALL_TEXT "the x64 calling convention, 64-bit Windows' only one")
elseif(TAPCAL_CORAPI_CALL STREQUAL TAPCAL_CANOPEN_CALL)
  set(TAPCAL_CALL_TEXT "corapi.dll and TarvolenCANopen.dll called with ${TAPCAL_CORAPI_CALL}")
else()
  string(CONCAT TAPCAL_CALL_TEXT "corapi.dll called with ${TAPCAL_CORAPI_CALL}, "
                                "TarvolenCANopen.dll with ${TAPCAL_CANOPEN_CALL}")
endif()

# The short form that file descriptions end in, which Explorer's Details
# show: the architecture, and for a 32-bit program built for __stdcall
# libraries the convention too, as the package's name has it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TAPCAL_BUILD_TAG x64)
elseif(TAPCAL_CORAPI_CALL STREQUAL "__stdcall" AND TAPCAL_CANOPEN_CALL STREQUAL "__stdcall")
  set(TAPCAL_BUILD_TAG "x86 __stdcall")
elseif(TAPCAL_CORAPI_CALL STREQUAL "__stdcall")
  set(TAPCAL_BUILD_TAG "x86, corapi.dll __stdcall")
elseif(TAPCAL_CANOPEN_CALL STREQUAL "__stdcall")
  set(TAPCAL_BUILD_TAG "x86, TarvolenCANopen.dll __stdcall")
else()
  set(TAPCAL_BUILD_TAG x86)
endif()

# Who ships the binaries, as their CompanyName names it; and the project's
# copyright line, which the version resources and the guide's head show.
set(TAPCAL_PUBLISHER "tapcal" CACHE STRING
    "The publisher that the binaries' version resources name (CompanyName)")
set(TAPCAL_COPYRIGHT "Copyright (C) 2026 the tapcal authors")

# tapcal_version_resource(target FILE_NAME name DESCRIPTION text [MANIFEST file])
# Adds a version resource (and, for a program, its manifest) to target.
function(tapcal_version_resource target)
  cmake_parse_arguments(V "" "FILE_NAME;DESCRIPTION;MANIFEST" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/identity/${target})
  set(TAPCAL_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  string(REPLACE "." "," TAPCAL_VERSION_COMMAS "${TAPCAL_VERSION_DOTS}")
  if(V_FILE_NAME MATCHES "\\.dll$")
    set(TAPCAL_FILE_TYPE VFT_DLL)
  else()
    set(TAPCAL_FILE_TYPE VFT_APP)
  endif()
  set(TAPCAL_FILE_NAME ${V_FILE_NAME})
  set(TAPCAL_FILE_DESCRIPTION "${V_DESCRIPTION}")
  set(TAPCAL_MANIFEST_LINE "")
  if(V_MANIFEST)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(TAPCAL_MANIFEST_ARCH amd64)
    else()
      set(TAPCAL_MANIFEST_ARCH x86)
    endif()
    configure_file(${V_MANIFEST} ${dir}/${V_FILE_NAME}.manifest @ONLY)
    # 1 is the program's own manifest (CREATEPROCESS_MANIFEST_RESOURCE_ID),
    # 24 its resource type (RT_MANIFEST).
    set(TAPCAL_MANIFEST_LINE "1 24 \"${dir}/${V_FILE_NAME}.manifest\"")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${dir}/version.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/version.rc)
  if(V_MANIFEST)
    set_property(SOURCE ${dir}/version.rc TARGET_DIRECTORY ${target}
                 APPEND PROPERTY OBJECT_DEPENDS ${dir}/${V_FILE_NAME}.manifest)
  endif()
endfunction()
