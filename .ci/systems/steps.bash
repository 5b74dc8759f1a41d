# usage: bash steps.bash WORK STEP [ARG...]
# One step of the systems that CMakeLists.txt beside this defines, each a
# test: the function STEP below, run as root at the top of this checkout,
# in WORK, the folder where the steps make and keep what the next ones use.
# A step that runs a tool of its own name reaches it with `command`.
set -euo pipefail
work=$1 step=$2
shift 2
cd "$(dirname "$0")/../.."
# What mmdebstrap, piuparts and autopkgtest unpack goes with WORK.
export TMPDIR=$work/tmp

# prepare: WORK, and what the steps need of this machine.
prepare() {
  mkdir -p "$TMPDIR"
  # builder reaches the source package and a folder of its own, by name.
  chmod 711 "$work"

  # mmdebstrap needs arch-test to make a system of another architecture;
  # sbuild, blhc and piuparts are Debian's own build and checks. The README
  # asks for none of them.
  local tools=() tool first
  for tool in arch-test sbuild blhc piuparts; do
    command -v "$tool" >/dev/null || tools+=("$tool")
  done
  if ((${#tools[@]})); then
    apt-get update -q && apt-get install -y -q --no-install-recommends "${tools[@]}"
  fi

  # sbuild builds as a user who is not root, in a user namespace of that
  # user's subordinate ids. useradd gives a new user a range of its own,
  # apart from root's that the autopkgtest testbeds map; one made before
  # without a range gets the next that no one has.
  id -u builder >/dev/null 2>&1 || useradd --create-home builder
  if ! grep -q '^builder:' /etc/subuid || ! grep -q '^builder:' /etc/subgid; then
    first=$(awk -F: '$2 + $3 > n { n = $2 + $3 } END { print (n > 100000 ? n : 100000) }' /etc/subuid /etc/subgid)
    usermod --add-subuids "$first-$((first + 65535))" --add-subgids "$first-$((first + 65535))" builder
  fi
}

# source_package: the source package, as the archive would hold it, of the
# commit checked out: the source release as its orig tarball, and debian/.
source_package() {
  local version
  git clone -q . "$work/person"
  cmake -S "$work/person" -B "$work/dist" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/dist" --target dist >/dev/null
  version=$(dpkg-parsechangelog -l "$work/person/debian/changelog" -S Version)
  cp "$work/dist/person-${version%-*}.tar.gz" "$work/person_${version%-*}.orig.tar.gz"
  (cd "$work" && dpkg-source -q -b person >/dev/null)
}

# mk DIR SUITE ARCH VARIANT [MMDEBSTRAP-OPTION...]: the system in DIR, or in
# the tarball DIR names, compressed as its name says.
mk() {
  local dir=$1 suite=$2 arch=$3 variant=$4
  shift 4
  # The unstable that a mirror serves may carry an expired Release file.
  [[ $suite != sid ]] || set -- --aptopt='Acquire::Check-Valid-Until "false"' "$@"
  mmdebstrap --quiet --arch="$arch" --variant="$variant" "$@" "$suite" "$dir"
}

# enter ROOT COMMAND...: COMMAND as root in ROOT, in mount and process
# namespaces of its own, with /proc, the host's /dev (/dev/pts and /dev/fuse
# with it), /sys and a fresh /tmp.
enter() {
  unshare --mount --pid --fork --kill-child --propagation private -- bash -euc '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs tmpfs "$root/tmp"
    exec chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' enter "$@"
}

# nocheck PROFILES: whether the build PROFILES (a,b,...) skip the tests.
nocheck() {
  [[ ,$1, == *,nocheck,* ]]
}

# base SUITE ARCH: the one system of SUITE for ARCH, a build daemon's, of
# build-essential, as the tarball WORK/SUITE-ARCH.tar.gz that sbuild,
# piuparts and autopkgtest each unpack afresh.
base() {
  mk "$work/$1-$2.tar.gz" "$1" "$2" buildd
}

# sbuild NAME SUITE ARCH [HOST PROFILES]: the package built from the source
# package as Debian's build daemons build it: sbuild, as builder, unpacks
# the base system, installs the Build-Depends there, and builds with no
# network (a network namespace of only loopback); only the architecture's
# packages, as dpkg-buildpackage -B does, which are all that this source
# has. Given a HOST, the build on ARCH is a cross build for HOST, with the
# build PROFILES (cross,...). The .debs, .buildinfo and .changes go to
# WORK/NAME, the build's log to WORK/NAME.build.
sbuild() {
  local name=$1 suite=$2 host=${4:-$3} dir=$work/$1.sbuild arch=(--arch="$3") options=()
  if [[ ${4-} ]]; then
    arch=(--build="$3" --host="$4" --profiles="$5")
    # sbuild makes a cross build nocheck whatever its profiles, unless
    # DEB_BUILD_OPTIONS is set.
    options=(DEB_BUILD_OPTIONS=)
    ! nocheck "$5" || options=(DEB_BUILD_OPTIONS=nocheck)
  fi
  mkdir "$dir"
  chown builder: "$dir"
  # builder sees WORK as /mnt, in this step's own mount namespace, as the
  # folders above WORK may be closed to others (CI's clone is in root's).
  mount --bind "$work" /mnt
  local seen=/mnt/$name.sbuild
  # sbuild unpacks the system here rather than in /tmp, so that it goes
  # with WORK when the run is stopped before sbuild has cleaned up.
  echo "\$unshare_tmpdir_template = '$seen/chroot.XXXXXXXXXX';" >"$dir/sbuild.conf"
  # The .changes names the changelog's distribution, as an upload's does,
  # whichever release builds it.
  if ! (cd "$seen" && runuser -u builder -- env SBUILD_CONFIG="$seen/sbuild.conf" TMPDIR="$seen" \
          "${options[@]}" sbuild --chroot-mode=unshare --chroot="/mnt/$suite-$3.tar.gz" \
          --dist="$(dpkg-parsechangelog -l "$work/person/debian/changelog" -S Distribution)" \
          "${arch[@]}" --arch-any --no-arch-all --no-source --no-run-lintian /mnt/person_*.dsc); then
    # sbuild's summary ends its log, if it got so far; the build's own
    # last lines say why.
    local log=("$dir"/*_"$host".build)
    [[ ! -e ${log[0]} ]] || sed '/^Build finished at/q' "${log[0]}" | tail -n 30
    return 1
  fi
  mkdir "$work/$name"
  mv "$dir"/*.deb "$dir"/*.buildinfo "$dir"/*.changes "$work/$name/"
  cp "$dir"/*_"$host".build "$work/$name.build"
  rm -rf --one-file-system "$dir"
}

# cases NAME [PROFILES]: the log of WORK/NAME's build shows every case of a
# package build run, none failed, and promises passed; or, with nocheck
# among the PROFILES, none run.
cases() {
  local options=()
  ! nocheck "${2-}" || options=(--nocheck)
  python3 -B tests/package.py log "${options[@]}" "$work/$1.build"
}

# machine NAME MACHINE: the program in WORK/NAME's package is built for
# MACHINE, as readelf names it: a cross build could give the build
# machine's program and still pass.
machine() {
  local dir=$work/$1.unpacked
  dpkg-deb -x "$work/$1"/person_*.deb "$dir"
  readelf -h "$dir/usr/bin/person" | grep -Ex " *Machine: +$2" ||
    { readelf -h "$dir/usr/bin/person"; echo "the package's program is not for $2"; return 1; }
}

# blhc NAME: blhc finds nothing to say of the compiles and links in the log
# of WORK/NAME's build, held to every hardening flag, bind-now too, as
# Debian's compilers give (--debian: PIE without being asked).
blhc() {
  local found
  if ! found=$(command blhc --debian --all --line-numbers "$work/$1.build" 2>&1) || [[ $found ]]; then
    printf '%s\n' "$found"
    return 1
  fi
}

# piuparts NAME SUITE ARCH: piuparts installs the packages in WORK/NAME,
# removes and purges them, in a fresh system that it unpacks from the base
# tarball, and fails on what they leave behind, change or break. The
# debconf of Debian 13 and later leaves its folder tmp.ci after any package
# that apt-get installs, which Debian 12's piuparts does not know yet.
piuparts() {
  command piuparts --basetgz="$work/$2-$3.tar.gz" --distribution="$2" --arch="$3" \
    --keep-sources-list --no-upgrade-test --ignore=/var/cache/debconf/tmp.ci/ "$work/$1"/*.deb
}

# readme SYSTEM SUITE ARCH [--package=NAME] DOC[#HEADING]...: in
# WORK/SYSTEM.readme, a Debian as a newcomer has it, and in a fresh clone
# there, the lines that the DOCs show; WORK/NAME's package, if given, beside
# the clone, where a package's lines find what they built.
readme() {
  local root=$work/$1.readme suite=$2 arch=$3
  shift 3
  # The runner of the lines is in Python, which Debian's standard system has.
  mk "$root" "$suite" "$arch" apt --include=python3
  git clone -q . "$root/root/person"
  if [[ $1 == --package=* ]]; then
    cp "$work/${1#--package=}"/* "$root/root/"
    shift
  fi
  enter "$root" bash -euc 'cd /root/person && python3 -B tests/shown.py "$@"' readme "$@"
}

# lintian SYSTEM NAME: the lintian that the README's prerequisites
# installed in SYSTEM's readme system says nothing of WORK/NAME's package
# but what is allowed.
lintian() {
  cp "$work/$2"/* "$work/$1.readme/root/"
  enter "$work/$1.readme" bash -euc 'cd /root/person && python3 -B tests/package.py lintian /root/*.changes'
}

# workflow SYSTEM PRESET: the workflow PRESET in SYSTEM's readme system.
workflow() {
  enter "$work/$1.readme" bash -euc 'cd /root/person && cmake --workflow --preset "$1"' workflow "$2"
}

# autopkgtest NAME SUITE: the package's own tests in a testbed of SUITE
# that autopkgtest unpacks from the base tarball, brings up to date
# (mmdebstrap leaves it no package lists) and throws away.
autopkgtest() {
  dpkg-source -q -x "$work"/person_*.dsc "$work/$1.source" >/dev/null
  command autopkgtest -U "$work/$1"/person_*.deb "$work/$1.source" -- \
    unshare -t "$work/$2-amd64.tar.gz" -r "$2"
}

# mounts: this machine has no mount left below WORK, where the steps made
# theirs, nor of a folder there (as sbuild's /mnt). A step's own mount
# namespace starts as a copy of the machine's.
mounts() {
  local left
  left=$(awk -v work="$work" '{ for (i = 4; i <= 5; i++) if ($i == work || index($i, work "/") == 1) { print; next } }' \
           /proc/self/mountinfo)
  [[ -z $left ]] || { printf 'mounts left on this machine:\n%s\n' "$left"; return 1; }
}

# remove: WORK, stopping at a mount rather than going through it.
remove() {
  rm -rf --one-file-system "$work"
}

[[ $(type -t "$step") == function ]] || { echo "steps.bash: no step $step" >&2; exit 2; }
"$step" "$@"
