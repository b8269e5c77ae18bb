# What identifies a Windows build: the project's version, the commit it was
# configured from, its architecture and the calling conventions it calls the
# vendors' libraries with. The version resources of tapcal.exe and
# DispResources.dll and the head of the package's guide are all made from
# these, so that the three cannot disagree.

# The commit, short form, or "unknown" for a tree outside git (an unpacked
# source archive) unless TAPCAL_SOURCE_COMMIT names it. Configuring again
# after a commit is needed for the new one to show; CMake does so by itself,
# as the files that name the checked out commit are dependencies of the
# configuration.
set(TAPCAL_SOURCE_COMMIT "" CACHE STRING
    "The commit that the sources are, for a source tree without git's history")
set(TAPCAL_COMMIT unknown)
find_program(TAPCAL_GIT git)
if(TAPCAL_SOURCE_COMMIT)
  set(TAPCAL_COMMIT ${TAPCAL_SOURCE_COMMIT})
elseif(TAPCAL_GIT)
  execute_process(COMMAND ${TAPCAL_GIT} rev-parse --short HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE tapcal_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE tapcal_git_result ERROR_QUIET)
  if(tapcal_git_result EQUAL 0 AND tapcal_head)
    set(TAPCAL_COMMIT ${tapcal_head})
    # HEAD itself, and the branch file it points at (absent once the branch
    # is packed, when HEAD still changes with every commit on it).
    execute_process(COMMAND ${TAPCAL_GIT} rev-parse --path-format=absolute --git-path HEAD
                            --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE tapcal_git_paths OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    string(REPLACE "\n" ";" tapcal_git_paths "${tapcal_git_paths}")
    list(GET tapcal_git_paths 0 tapcal_head_file)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${tapcal_head_file})
    list(LENGTH tapcal_git_paths tapcal_git_path_count)
    if(tapcal_git_path_count GREATER 1)
      list(GET tapcal_git_paths 1 tapcal_branch)
      execute_process(COMMAND ${TAPCAL_GIT} rev-parse --path-format=absolute
                              --git-path ${tapcal_branch}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE tapcal_branch_file OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      if(tapcal_branch_file AND EXISTS ${tapcal_branch_file})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     ${tapcal_branch_file})
      endif()
    endif()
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
