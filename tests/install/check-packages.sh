#!/usr/bin/env bash
# Makes the Debian packages of a build and checks them: the split, the
# files each holds, the trigger, that the tools run from the unpacked tree
# without LD_LIBRARY_PATH, that fb.pc puts no runpath into /usr into the
# programs built with it, that the binaries are hardened, and lintian (when
# installed) without a warning.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
status=0
fail() { echo "$*"; status=1; }
deb() { ls "$work"/out/"$1"_*.deb 2>/dev/null | head -n 1; }
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

declare -A holds=(
  [libfb1]="usr/lib/$arch/libfb.so.1 usr/lib/$arch/libfbhost.so.1"
  [libfb-dev]="usr/include/fb.h usr/include/imglib.h usr/lib/$arch/libfb.so usr/lib/$arch/pkgconfig/fb.pc usr/lib/$arch/cmake/fb/fbConfig.cmake"
  [fb-tools]="usr/bin/fbinfo usr/bin/fbconvert usr/bin/fbdemo usr/bin/fbls usr/bin/fbview usr/share/man/man1/fbinfo.1.gz usr/share/man/man1/fbconvert.1.gz usr/share/man/man1/fbdemo.1.gz usr/share/man/man1/fbls.1.gz usr/share/man/man1/fbview.1.gz"
)
for pkg in libfb1 libfb-dev fb-tools; do
  file=$(deb "$pkg")
  [ -n "$file" ] || { fail "no package $pkg"; continue; }
  list=$(dpkg-deb -c "$file" | awk '{print $6}' | sed 's|^\./||')
  for f in ${holds[$pkg]} "usr/share/doc/$pkg/copyright" "usr/share/doc/$pkg/changelog.Debian.gz"; do
    grep -qx "$f" <<<"$list" || fail "$pkg lacks $f"
  done
  maintainer=$(dpkg-deb -f "$file" Maintainer)
  case $maintainer in *localhost*|"") fail "$pkg: maintainer \"$maintainer\"" ;; esac
  dpkg-deb -x "$file" "$work/root"
done
grep -q "usr/include" <<<"$(dpkg-deb -c "$(deb libfb1)")" && fail "libfb1 holds headers"
dpkg-deb --ctrl-tarfile "$(deb libfb1)" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
  fail "libfb1 has no ldconfig trigger"
grep -q "Expat\|MIT" "$work/root/usr/share/doc/libfb1/copyright" || fail "copyright names no licence"

# The unpacked tools find the unpacked libraries by their runpath alone
# (ldd would take another libfb from LD_LIBRARY_PATH first).
env -u LD_LIBRARY_PATH "$work/root/usr/bin/fbinfo" --version >/dev/null || fail "fbinfo does not run"
env -u LD_LIBRARY_PATH ldd "$work/root/usr/bin/fbconvert" | grep -q "libfbhost.so.1 => $work/root/" ||
  fail "fbconvert does not find the packaged libfb"

# Installed under /usr, the libraries are where the linker looks: a runpath
# there would fail a consumer's package (lintian: custom-library-search-path).
pc_libs=$(PKG_CONFIG_PATH="$work/root/usr/lib/$arch/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
  pkg-config --libs fb) || fail "pkg-config cannot read the packaged fb.pc"
case $pc_libs in *rpath*) fail "the packaged fb.pc adds a runpath: $pc_libs" ;; esac
grep -q "rpath" "$work/root/usr/lib/$arch/pkgconfig/fb.pc" && fail "the packaged fb.pc names a runpath"

# Debian's hardening: bound at load, read-only relocations, stack
# protection, fortified calls.
for bin in usr/lib/$arch/libfb.so.1 usr/lib/$arch/libfbhost.so.1 usr/bin/fbinfo usr/bin/fbconvert usr/bin/fbdemo; do
  f=$work/root/$bin
  # Whole outputs first: grep -q would end the pipe early (pipefail).
  dynamic=$(readelf -d "$f") segments=$(readelf -lW "$f") symbols=$(nm -D "$f")
  grep -q "BIND_NOW\|FLAGS.*NOW" <<<"$dynamic" || fail "$bin is not bound at load (BIND_NOW)"
  grep -q GNU_RELRO <<<"$segments" || fail "$bin has no read-only relocations (RELRO)"
  grep -q " U __stack_chk_fail" <<<"$symbols" || fail "$bin has no stack protection"
  grep -q " U __.*_chk" <<<"$symbols" || fail "$bin has no fortified calls"
done

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$work"/out/*.deb 2>&1 |
    grep -v "running with root privileges" || true
  lintian --fail-on error,warning "$work"/out/*.deb >/dev/null 2>&1 || fail "lintian finds faults"
else
  echo "lintian is not installed: packages not linted"
fi
exit $status
