#!/usr/bin/env bash
# Installs what is missing, builds the tool in Release and runs it with the given arguments.
#   scripts/run.sh [updater arguments...]
# The installation and the build say nothing unless they fail: their output goes to
# build/release/build.log, which is shown then.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

build="$root/build/release"
mkdir -p "$build"
log="$build/build.log"
: >"$log"
TF_DEPS_LOG=$log tf_install_deps || exit 1

failed() {
    echo "run.sh: $1; the log ($log):" >&2
    cat "$log" >&2
    exit 1
}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTF_BUILD_TESTS=OFF >>"$log" 2>&1 ||
    failed "configuring the build failed"
cmake --build "$build" -j "$(tf_jobs)" --target updater >>"$log" 2>&1 ||
    failed "the build failed"
exec "$build/updater/updater" "$@"
