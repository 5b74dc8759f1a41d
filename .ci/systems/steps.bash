# usage: bash steps.bash WORK STEP [ARG...]
# The function STEP below, a test of CMakeLists.txt beside this, as root at
# the top of this checkout; WORK keeps what the steps make for the next.
set -euo pipefail
work=$1 step=$2
shift 2
cd "$(dirname "$0")/../.."
# What mmdebstrap, piuparts and autopkgtest unpack goes with WORK.
export TMPDIR=$work/tmp

# prepare: the user that sbuild builds as, and the source package of the
# commit checked out, as the archive would hold it. The README's
# prerequisites bring the tools.
prepare() {
  mkdir -p "$TMPDIR"
  local version
  # Not root, in a user namespace of the subordinate ids that useradd gives
  # a new user.
  id -u builder >/dev/null 2>&1 || useradd --create-home builder
  git clone -q . "$work/person"
  cmake -S "$work/person" -B "$work/dist" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/dist" --target dist >/dev/null
  version=$(dpkg-parsechangelog -l "$work/person/debian/changelog" -S Version)
  cp "$work/dist/person-${version%-*}.tar.gz" "$work/person_${version%-*}.orig.tar.gz"
  (cd "$work" && dpkg-source -q -b person >/dev/null)
}

# mk DIR SUITE ARCH VARIANT [MMDEBSTRAP-OPTION...]: the system in DIR (or tarball).
mk() {
  local dir=$1 suite=$2 arch=$3 variant=$4
  shift 4
  # The unstable that a mirror serves may carry an expired Release file.
  [[ $suite != sid ]] || set -- --aptopt='Acquire::Check-Valid-Until "false"' "$@"
  mmdebstrap --quiet --arch="$arch" --variant="$variant" "$@" "$suite" "$dir"
}

# enter ROOT COMMAND...: COMMAND as root in ROOT, with /proc, the host's
# /dev and /sys and a fresh /tmp, mounted in namespaces that end with it.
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

# nocheck PROFILES: whether the build PROFILES (a,b,...) skip the cases.
nocheck() {
  [[ ,$1, == *,nocheck,* ]]
}

# sbuild NAME SUITE ARCH [HOST PROFILES]: the package as Debian's build
# daemons build it (with no network, only the architecture's packages, all
# this source has), on ARCH for HOST if given, in WORK/NAME; its log beside.
sbuild() {
  local name=$1 suite=$2 host=${4:-$3} dir=$work/$1 arch=(--arch="$3")
  [[ ! ${4-} ]] || arch=(--build="$3" --host="$4" --profiles="$5")
  # sbuild makes a cross build nocheck, whatever its profiles, unless
  # DEB_BUILD_OPTIONS is set.
  local options=DEB_BUILD_OPTIONS=
  ! nocheck "${5-}" || options+=nocheck
  mkdir "$dir"
  cp "$work"/person_* "$dir/"
  ln "$work/$suite-$3.tar.gz" "$dir/base.tar.gz"
  chown builder: "$dir"
  # builder reaches it as /mnt, in this step's mount namespace, as WORK's
  # parents may be closed to others (CI's clone is root's); sbuild unpacks
  # the system there too, which so goes with WORK if the run is stopped.
  mount --bind "$dir" /mnt
  echo "\$unshare_tmpdir_template = '/mnt/chroot.XXXXXXXXXX';" >"$dir/sbuild.conf"
  # The .changes names the changelog's distribution, as an upload's does.
  if ! (cd /mnt && runuser -u builder -- env SBUILD_CONFIG=/mnt/sbuild.conf TMPDIR=/mnt "$options" \
          sbuild --chroot-mode=unshare --chroot=/mnt/base.tar.gz \
          --dist="$(dpkg-parsechangelog -l "$work/person/debian/changelog" -S Distribution)" \
          "${arch[@]}" --arch-any --no-arch-all --no-source --no-run-lintian /mnt/person_*.dsc); then
    # sbuild's summary ends its log, if it got so far; the build's says why.
    local log=("$dir"/*_"$host".build)
    [[ ! -e ${log[0]} ]] || sed '/^Build finished at/q' "${log[0]}" | tail -n 30
    return 1
  fi
  rm "$dir/base.tar.gz" "$dir/sbuild.conf"
  cp "$dir"/*_"$host".build "$work/$name.build"
}

# packager: the package as its packager builds it, as root in Debian 12
# amd64's base system, with the Build-Depends that apt-get build-dep picks,
# which sbuild's resolver may not; its log WORK/packager.build.
packager() {
  local root=$work/packager.root
  mkdir "$root"
  tar -xf "$work/bookworm-amd64.tar.gz" -C "$root"
  dpkg-source -q -x "$work"/person_*.dsc "$root/root/person" >/dev/null
  if ! enter "$root" bash -euc 'cd /root/person && apt-get update -q && apt-get build-dep -y -q . &&
         dpkg-buildpackage -us -uc -b' >"$work/packager.build" 2>&1; then
    tail -n 30 "$work/packager.build"
    return 1
  fi
}

# cases NAME [PROFILES]: the log of WORK/NAME's build shows every case run
# and passed, or with the profile nocheck, none run.
cases() {
  local options=()
  ! nocheck "${2-}" || options=(--nocheck)
  python3 -B tests/package.py log "${options[@]}" "$work/$1.build"
}

# machine NAME MACHINE: WORK/NAME's program is for MACHINE, as readelf
# names it: a nocheck cross build could give the build machine's and pass.
machine() {
  dpkg-deb -x "$work/$1"/person_*.deb "$work/$1.unpacked"
  readelf -h "$work/$1.unpacked/usr/bin/person" | tee /dev/stderr | grep -Ex " *Machine: +$2"
}

# blhc NAME: blhc finds nothing to say (status 0) of WORK/NAME's build log,
# held to every hardening flag, as Debian's compilers give them.
blhc() {
  command blhc --debian --all --line-numbers "$work/$1.build"
}

# piuparts NAME SUITE ARCH: piuparts installs, removes and purges WORK/NAME's
# packages in a system from the base tarball. Debian 13's debconf leaves
# tmp.ci after any install, which Debian 12's piuparts does not know yet.
piuparts() {
  command piuparts --basetgz="$work/$2-$3.tar.gz" --distribution="$2" --arch="$3" \
    --keep-sources-list --no-upgrade-test --ignore=/var/cache/debconf/tmp.ci/ "$work/$1"/*.deb
}

# readme SYSTEM SUITE ARCH DOC[#HEADING]...: in a Debian as a newcomer has
# it, WORK/SYSTEM.readme, in a fresh clone, the lines that the DOCs show.
readme() {
  local system=$1 root=$work/$1.readme
  # The runner of the lines is in Python, which Debian's standard system has.
  mk "$root" "$2" "$3" apt --include=python3
  git clone -q . "$root/root/person"
  shift 3
  inside "$system" python3 -B tests/shown.py "$@"
}

# inside SYSTEM COMMAND...: COMMAND in the clone of SYSTEM's readme system.
inside() {
  enter "$work/$1.readme" bash -euc 'cd /root/person && "$@"' inside "${@:2}"
}

# packaged SYSTEM COMMAND...: COMMAND inside SYSTEM's readme system with
# WORK/SYSTEM's package beside the clone, where a package's lines look for it.
packaged() {
  cp "$work/$1"/* "$work/$1.readme/root/"
  inside "$@"
}

# autopkgtest SUITE: the package's own tests in a testbed from SUITE's base
# tarball, which autopkgtest brings up to date (it has no package lists).
autopkgtest() {
  dpkg-source -q -x "$work"/person_*.dsc "$work/$1.source" >/dev/null
  command autopkgtest -U "$work/$1"/person_*.deb "$work/$1.source" -- \
    unshare -t "$work/$1-amd64.tar.gz" -r "$1"
}

# remove: WORK, but not with a mount left below it or of a folder there
# (as sbuild's /mnt): rm goes through a bind of the same filesystem. A
# step's mount namespace starts as a copy of the machine's.
remove() {
  local left
  left=$(awk -v work="$work" '{ for (i = 4; i <= 5; i++) if ($i == work || index($i, work "/") == 1) { print; next } }' \
           /proc/self/mountinfo)
  [[ -z $left ]] || { printf 'mounts left on this machine:\n%s\n' "$left"; return 1; }
  rm -rf --one-file-system "$work"
}

"$step" "$@"
