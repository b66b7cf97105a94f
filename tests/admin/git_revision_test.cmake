# cmake -DWORK=<empty directory> -P git_revision_test.cmake: the revision
# that encore_build_info reports, from trees of this script's own making.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/git_revision.cmake)
find_package(Git REQUIRED)

function(expect dir expected)
  encore_git_revision("${dir}" got)
  if(NOT got MATCHES "^${expected}$")
    message(FATAL_ERROR "${dir}: expected ${expected}, got ${got}")
  endif()
endfunction()

function(git dir)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -c user.name=t -c user.email=t@localhost ${ARGN}
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed in ${dir}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")

# An unpacked tarball.
file(MAKE_DIRECTORY "${WORK}/tarball")
expect("${WORK}/tarball" "unknown")

# A checkout: its abbreviated commit, marked when the tree has changed.
file(MAKE_DIRECTORY "${WORK}/checkout")
file(WRITE "${WORK}/checkout/README" "one\n")
git("${WORK}/checkout" init -q)
git("${WORK}/checkout" add README)
git("${WORK}/checkout" commit -q -m one)
expect("${WORK}/checkout" "[0-9a-f]+")
file(WRITE "${WORK}/checkout/README" "two\n")
expect("${WORK}/checkout" "[0-9a-f]+-dirty")

# A tarball unpacked inside someone else's checkout is still a tarball.
file(MAKE_DIRECTORY "${WORK}/checkout/vendor/encore")
expect("${WORK}/checkout/vendor/encore" "unknown")

file(REMOVE_RECURSE "${WORK}")
