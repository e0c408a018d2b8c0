# Sourced by the set-up and test commands: installs the build dependencies that are missing.
TF_PACKAGES=(cmake g++ pkg-config libusb-1.0-0-dev libczmq-dev libzmq3-dev libhidapi-dev
             libcurl4-openssl-dev zlib1g-dev libgtest-dev python3 openssl iproute2)

# tf_install_deps [extra packages...]
# With TF_DEPS_LOG set, apt-get's output is appended to that file and shown only when the
# installation fails.
tf_install_deps() {
    local missing=() pkg
    for pkg in "${TF_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    if [ -z "${TF_DEPS_LOG:-}" ]; then
        "${sudo[@]}" apt-get update -q
        "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
        return
    fi
    { "${sudo[@]}" apt-get update -q &&
        "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
        >>"$TF_DEPS_LOG" 2>&1 && return 0
    echo "Installing the packages failed; apt-get said:" >&2
    cat "$TF_DEPS_LOG" >&2
    return 1
}

tf_jobs() { nproc 2>/dev/null || echo 4; }
