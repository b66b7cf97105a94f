# encore_git_revision(<source dir> <variable>): the revision the source tree
# was built from, as `git describe --always --dirty` tells it ("a1b2c3d",
# "v0.9.0-3-ga1b2c3d-dirty"), or "unknown" when the tree is not a git
# checkout of its own (a release tarball, a Debian source package: one
# unpacked inside some other repository must not take that one's revision),
# or when git is missing.
function(encore_git_revision sourceDir outVar)
  set(revision "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
      WORKING_DIRECTORY "${sourceDir}"
      RESULT_VARIABLE topResult OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(top "${top}" REALPATH)
    get_filename_component(source "${sourceDir}" REALPATH)
    if(topResult EQUAL 0 AND top STREQUAL source)
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
        WORKING_DIRECTORY "${sourceDir}"
        RESULT_VARIABLE describeResult OUTPUT_VARIABLE described ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(describeResult EQUAL 0 AND NOT described STREQUAL "")
        set(revision "${described}")
      endif()
    endif()
  endif()
  set(${outVar} "${revision}" PARENT_SCOPE)
endfunction()
