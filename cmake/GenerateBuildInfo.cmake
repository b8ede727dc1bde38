# Run at every build: writes the repository state into a source file, touching it only when it changed.
# Inputs: SOURCE_DIR, OUTPUT.
find_package(Git QUIET)

function(git_out var)
    set(value "")
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -c safe.directory=* ${ARGN}
            WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE value RESULT_VARIABLE rc
            ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT rc EQUAL 0)
            set(value "")
        endif()
    endif()
    set(${var} "${value}" PARENT_SCOPE)
endfunction()

git_out(hash rev-parse HEAD)
set(populated true)
if(hash STREQUAL "")
    set(populated false)
    set(hash "0000000000000000000000000000000000000000")
endif()
git_out(describe describe --always --tags)
git_out(date log -1 --format=%ci)
git_out(subject log -1 --format=%s)
git_out(body log -1 --format=%b)
git_out(branch rev-parse --abbrev-ref HEAD)
git_out(status status --porcelain --untracked-files=no)
set(modified false)
if(NOT status STREQUAL "")
    set(modified true)
endif()

# Raw string literals keep quotes and backslashes of commit texts intact.
set(delim "tavlbuild")
set(content "// Generated at build time from the repository state.
#include \"BuildInfo.h\"

bool buildInfoPopulated() { return ${populated}; }
bool buildInfoModified() { return ${modified}; }
const char* buildCommitHash() { return R\"${delim}(${hash})${delim}\"; }
const char* buildCommitDate() { return R\"${delim}(${date})${delim}\"; }
const char* buildCommitSubject() { return R\"${delim}(${subject})${delim}\"; }
const char* buildCommitBody() { return R\"${delim}(${body})${delim}\"; }
const char* buildDescribe() { return R\"${delim}(${describe})${delim}\"; }
const char* buildBranch() { return R\"${delim}(${branch})${delim}\"; }
")

set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
    file(WRITE "${OUTPUT}" "${content}")
endif()
