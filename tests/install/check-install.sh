#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds C hosts against it, with
# pkg-config and with find_package; checks what libfb.so exports.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$src/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libfb.so | head -n 1)")

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/consumer.c" $(pkg-config --cflags --libs fb)
# No LD_LIBRARY_PATH: the flags carry a runpath, libfb one to libfbhost.
env -u LD_LIBRARY_PATH "$work/pc-consumer" "$work/a.pix"

# find_package
cmake -S "$src/cmake-consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
env -u LD_LIBRARY_PATH "$work/cm/consumer" "$work/b.pix"
# Also once the consumer itself is installed elsewhere.
cp "$work/cm/consumer" "$work/moved-consumer"
env -u LD_LIBRARY_PATH "$work/moved-consumer" "$work/c.pix"

# The installed tools find the libraries through their own runpath.
if [ -x "$prefix/bin/fbinfo" ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/fbinfo" "$work/a.pix" >/dev/null
  env -u LD_LIBRARY_PATH "$prefix/bin/fbconvert" "$work/a.pix" "$work/a.png"
  env -u LD_LIBRARY_PATH "$prefix/bin/fbdemo" --version >/dev/null
fi

# Exports: every name of the C interface, and nothing else.
core="FBopen FBopenfd FBstatImage FBclose FBread FBwrite FBwrite_and_flush FBget_BitsPerChannel
FBgetStats FBerror FBgetError FBgetORLIXoffsets FBtiff16_set FBgetImageInfo FBread16_set FBreadRows FBwriteRows
FBwriteTopFirst
Rr_gamma_value Rr_gamma_correction_on"
img="iopen fiopen sgi_close iflush iflsbuf ibufalloc isetname isetcolormap cvtimage cvtshorts
cvtlongs img_seek img_badrow img_optseek img_read img_write getrow putrow img_rle_compact
img_rle_expand newcmap freecmap readcmap writecmap rr_cmapcolor img_geterror"
required=$core
[ -f "$top/include/imglib.h" ] && required="$core $img"
exported=$(nm -D --defined-only "$libdir/libfb.so" | awk '{print $3}' | sort)
status=0
for name in $required; do
  grep -qx "$name" <<<"$exported" || { echo "missing export: $name"; status=1; }
done
for name in $exported; do
  case " $(echo $core $img) " in
    *" $name "*) ;;
    *) echo "unexpected export: $name"; status=1 ;;
  esac
done
exit $status
