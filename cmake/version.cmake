# The version and the commit it was built from, for -version. The commit comes from git when the
# source is a checkout ("unknown" otherwise, so an exported tree still builds); a new commit makes
# the next build configure again, so the commit never goes stale.
set(VORN_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE failed
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    set(VORN_COMMIT ${head})
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE changes ERROR_QUIET)
    if(changes)
      string(APPEND VORN_COMMIT -dirty)
    endif()
    # HEAD, the branch it names and packed-refs: one of them changes with every commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path HEAD
      --git-path packed-refs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE watch ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(branch)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${branch}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ref ERROR_QUIET)
      string(APPEND watch ${ref})
    endif()
    string(REPLACE "\n" ";" watch "${watch}")
    foreach(f ${watch})
      if(EXISTS ${f})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
      endif()
    endforeach()
  endif()
endif()
# Only the files that print it include the header, so a new commit rebuilds just those.
configure_file(${CMAKE_SOURCE_DIR}/cmake/vorn_version.h.in ${CMAKE_BINARY_DIR}/gen/vorn_version.h @ONLY)
