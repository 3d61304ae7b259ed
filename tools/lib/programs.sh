# Sourced by tools/run and tools/debug: the names of the programs they know.
#
# The demonstration programs are the vandrel_program() targets of examples/*/ and
# tcpipdemo/ (the README's table); further programs of the build (tests, benchmarks) are
# the vandrel_program() targets elsewhere in the tree. Both come from the CMake files
# themselves, so nothing has to be configured or built to know them.

# Prints the vandrel_program() names of the given CMake files, one a line, sorted.
_program_names() {
  sed -n 's/^[[:space:]]*vandrel_program([[:space:]]*\([A-Za-z0-9_]*\).*/\1/p' "$@" 2>/dev/null | sort -u
}

# The demonstration programs.
demo_programs() {
  _program_names examples/*/CMakeLists.txt tcpipdemo/CMakeLists.txt
}

# True when $1 names a program of the build (a demonstration or any other).
known_program() {
  local files
  files=$(find examples tcpipdemo tests bench -name CMakeLists.txt 2>/dev/null)
  # shellcheck disable=SC2086
  _program_names $files | grep -qxF -- "$1"
}

# The message for a name that is no program, with the list, on standard error.
unknown_program() {
  echo "$1: unknown program; the programs are:" >&2
  demo_programs | sed 's/^/  /' >&2
}
