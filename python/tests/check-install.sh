#!/usr/bin/env bash
# Installs the python component under a scratch prefix, /usr-like and
# /usr/local-like, and imports the package from where Debian's interpreter
# would look for it.
set -euo pipefail
build=$1
python=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for case in "usr lib/python3/dist-packages" "usr/local lib/python$version/dist-packages"; do
  set -- $case
  # The package runs on the libfb installed beside it, under the same prefix.
  for component in runtime python; do
    cmake --install "$build" --component $component --prefix "$scratch/$1" >/dev/null
  done
  site="$scratch/$1/$2"
  test -f "$site/fb/py.typed" && test -f "$site/fb/_fb.pyi"
  (cd "$scratch" && PYTHONPATH="$site" "$python" -c "
import fb, fb.dask, numpy, sys
assert fb.__file__.startswith(sys.argv[1]), fb.__file__
fb.write('x.rla', numpy.zeros((2, 3, 4), numpy.uint8), 'rla')
assert fb.info('x.rla')['width'] == 3
# One libfb in the process: the one installed under the same prefix.
libs = {l.split()[-1] for l in open('/proc/self/maps') if 'libfb.so' in l}
assert len(libs) == 1 and libs.pop().startswith(sys.argv[2]), libs
" "$site" "$scratch/$1")
done
echo "python package installs and imports"
