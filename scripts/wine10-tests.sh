#!/usr/bin/env bash
# Runs the Windows tests of an existing build under a newer Wine (10, as Debian trixie ships it),
# from a trixie chroot beside the build. Not part of `make test`; needs root (chroot, mounts).
#
#   scripts/wine10-tests.sh [CTEST ARGUMENTS...]      e.g. -R transport_ or -j 6
#
# The first run makes the chroot with debootstrap (about 1.5 GB) in $WINE10_ROOT. The worktree is
# mounted at the same path inside it, so that the build's test files, which name absolute paths,
# work unchanged; the prefix is a 32-bit one of its own ($WINE10_PREFIX), never the Wine 8 one.
# The chroot's packages come from the Debian archive this machine's own apt sources name.
# Environment: BUILD (default build), WINE10_ROOT (default $BUILD/trixie), WINE10_PREFIX (default
# $BUILD/wineprefix-wine10), JOBS (default 6), WINE10_MIRROR (default: that archive).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
chroot_dir=${WINE10_ROOT:-$build/trixie}
prefix=${WINE10_PREFIX:-$build/wineprefix-wine10}
jobs=${JOBS:-6}
[ "$(id -u)" -eq 0 ] || { echo "wine10-tests: run as root (chroot and bind mounts)" >&2; exit 1; }
[ -f "$build/CTestTestfile.cmake" ] || { echo "wine10-tests: no build in $build (make build first)" >&2; exit 1; }

# The archive of the first source in this machine's apt configuration (one-line .list entries and
# deb822 .sources paragraphs) that serves its own release: the distribution's archive, not its
# security updates nor a third party's repository.
debian_archive() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  local sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && sources+=("$file")
  done
  [ ${#sources[@]} -gt 0 ] || return 1
  awk -v release="$codename" '
    function listed(words, word) { return (" " words " ") ~ (" " word " ") }
    function paragraph() {
      if (!found && uris != "" && listed(types, "deb") && listed(suites, release) && enabled != "no") {
        split(uris, first, " "); print first[1]; found = 1
      }
      types = uris = suites = enabled = ""
    }
    FNR == 1 { paragraph() }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { paragraph(); next }
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if (!found && $(i + 1) == release) { print $i; found = 1 }
      next
    }
    tolower($1) == "types:"   { $1 = ""; types = $0 }
    tolower($1) == "uris:"    { $1 = ""; uris = $0 }
    tolower($1) == "suites:"  { $1 = ""; suites = $0 }
    tolower($1) == "enabled:" { enabled = tolower($2) }
    END { paragraph() }
  ' "${sources[@]}" | head -n 1
}

make_chroot() {
  local mirror=${WINE10_MIRROR:-$(debian_archive)}
  [ -n "$mirror" ] || { echo "wine10-tests: no Debian archive in this machine's apt sources; set WINE10_MIRROR" >&2; exit 1; }
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  debootstrap --variant=minbase --include=ca-certificates trixie "$chroot_dir" "$mirror"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  mount_system
  chroot "$chroot_dir" /bin/sh -c 'dpkg --add-architecture i386 && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine wine32:i386 wine64 cmake \
      python3 libfcgi-bin nginx-light procps'
}

mounted=()
mount_at() {
  mkdir -p "$chroot_dir$2"
  mountpoint -q "$chroot_dir$2" || { mount --bind "$1" "$chroot_dir$2"; mounted=("$chroot_dir$2" "${mounted[@]}"); }
}
mount_system() {
  mount_at /proc /proc
  mount_at /sys /sys
  mount_at /dev /dev
  mount_at /dev/pts /dev/pts
  mount_at /dev/shm /dev/shm
}
# The mounts go in reverse order whatever the outcome; a mount left behind would show the host's
# /proc inside the build folder.
cleanup() { for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done; }
trap cleanup EXIT

[ -x "$chroot_dir/usr/bin/wine" ] || make_chroot
mount_system
mount_at "$root" "$root"
[ "$build" = "$root/build" ] || mount_at "$build" "$build"
# The build's test files include the host's CMake modules by absolute path (test discovery), and
# name the host's Python; inside, that name leads to the chroot's own.
for modules in /usr/share/cmake-*; do [ -d "$chroot_dir$modules/Modules" ] || mount_at "$modules" "$modules"; done
python=$(sed -n 's/^_\?Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt" | head -n 1)
if [ -n "$python" ] && [ ! -e "$chroot_dir$python" ]; then
  mkdir -p "$(dirname "$chroot_dir$python")" && ln -sf /usr/bin/python3 "$chroot_dir$python"
fi

echo "== $(chroot "$chroot_dir" wine --version) in $chroot_dir, prefix $prefix"
# Inside, the project's Wine settings (scripts/wine-env.sh, the same path there) with the prefix of
# its own.
chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root TERM=dumb \
  WINEPREFIX="$prefix" PYTHONDONTWRITEBYTECODE=1 FCGI_WINE_ENV="$here/wine-env.sh" \
  /bin/bash -c '
    set -u
    . "$FCGI_WINE_ENV"
    if [ ! -f "$WINEPREFIX/.fcgi-ready" ]; then
      mkdir -p "$WINEPREFIX" && wineboot -i >/dev/null 2>&1; wineserver -w; touch "$WINEPREFIX/.fcgi-ready"
    fi
    wineserver -p 60 >/dev/null 2>&1 || true
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
    cd "$1" && shift
    # The compile checks of the library header run the build machine'"'"'s compiler, which the chroot
    # does not have: they are no test of Wine.
    ctest --output-on-failure --timeout 600 -E "^fcgx_fprintf_format_" "$@"
    rc=$?
    wineserver -k >/dev/null 2>&1
    exit $rc' wine10 "$build" -j "$jobs" "$@"
