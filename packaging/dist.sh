#!/usr/bin/env bash
# Packs the release bundles from a Linux and a Windows build folder:
#   OUT/padlink-<version>-win32.zip   the DLL, header, .def, both import
#                                     libraries, the purse and TCP serial
#                                     driver DLLs, the integrator's README,
#                                     LICENSE, SHA256SUMS
#   OUT/padlink_<version>_<arch>.deb      the library, header, pkg-config and
#                                         CMake files (install component lib)
#   OUT/padlink-sim_<version>_<arch>.deb  padsim, its scenarios and the
#                                         substitute drivers (component sim)
# The version is the one both builds took from project(VERSION).
# Usage: packaging/dist.sh LINUX_BUILD WIN32_BUILD OUT
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 LINUX_BUILD WIN32_BUILD OUT" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(cd "$1" && pwd)
win32=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)

die() { echo "dist: $*" >&2; exit 1; }

version=$(cat "$linux/padlink-version.txt")
[ "$(cat "$win32/padlink-version.txt")" = "$version" ] ||
  die "the builds disagree: Linux $version, Windows $(cat "$win32/padlink-version.txt")"
arch=$(dpkg --print-architecture)

# Every file of the bundles gets the time of the last commit, so that two
# packings of the same tree give the same bytes.
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f "$out"/padlink-*-win32.zip "$out"/padlink_*.deb "$out"/padlink-sim_*.deb

# --- Windows: the zip -------------------------------------------------------
name=padlink-$version-win32
zdir=$work/$name
mkdir -p "$zdir/drivers"
for f in padlink.dll padlink.def libpadlink.dll.a linker/padlink_stdcall.def drivers/kcbdrv.dll \
         drivers/tcpdrv.dll; do
  [ -f "$win32/$f" ] || die "$win32/$f is missing: build the Windows folder first"
done
cp "$win32/padlink.dll" "$win32/padlink.def" "$win32/libpadlink.dll.a" "$zdir/"
cp "$root/include/padlink.h" "$zdir/"
# The MSVC import library from the stdcall spellings of the exports (the
# build writes them beside libpadlink.dll.a): callers link the decorated
# names, --kill-at makes the DLL's plain names the ones imported.
(cd "$win32" && llvm-dlltool -m i386 --kill-at -D padlink.dll -d linker/padlink_stdcall.def \
                             -l "$zdir/padlink.lib")
cp "$win32/drivers/kcbdrv.dll" "$win32/drivers/tcpdrv.dll" "$root/drivers/sample_records.txt" \
   "$root/drivers/sample_records_extended.txt" "$zdir/drivers/"
"$root/packaging/shipped_doc.sh" "$root/drivers/README.md" "$zdir/drivers/README.md"
cp "$root/docs/integrating.md" "$zdir/README.md"
cp "$root/LICENSE" "$zdir/"
(cd "$zdir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum > "$work/SHA256SUMS")
mv "$work/SHA256SUMS" "$zdir/SHA256SUMS"
find "$zdir" -exec touch -h -d "@$epoch" {} +
(cd "$work" && find "$name" | LC_ALL=C sort | zip -q -X -D "$out/$name.zip" -@)

# --- Linux: the .deb packages ------------------------------------------------
# One package per install component; each is staged on its own, gets the
# dependencies of its own ELF files and its own copyright file.
deb_package() {  # package name, install component, control template
  local package=$1 component=$2 template=$3 stage=$work/deb-$1
  DESTDIR=$stage cmake --install "$linux" --prefix /usr --strip --component "$component" > /dev/null
  mkdir -p "$stage/usr/share/doc/$package" "$stage/DEBIAN"
  cp "$root/LICENSE" "$stage/usr/share/doc/$package/copyright"

  # Depends: what the ELF files need, from the shared-library information
  # of the installed packages.
  local shlibs=$work/shlibs-$package elves depends size
  mkdir -p "$shlibs/debian"
  printf 'Source: padlink\n\nPackage: %s\nArchitecture: any\n' "$package" > "$shlibs/debian/control"
  mapfile -t elves < <(cd "$stage" && find . -type f -print0 | xargs -0 file | awk -F: '/ELF/{print $1}')
  [ ${#elves[@]} -gt 0 ] || die "no ELF file in the staged install of $package"
  depends=$(cd "$shlibs" && dpkg-shlibdeps -O "${elves[@]/#/-e$stage/}" 2>/dev/null |
            sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies for $package"

  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
      -e "s/@DEPENDS@/$depends/" "$template" > "$stage/DEBIAN/control"
  [ "$component" = lib ] && cp "$root/packaging/deb/triggers" "$stage/DEBIAN/triggers"
  (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum > DEBIAN/md5sums)
  find "$stage" -exec touch -h -d "@$epoch" {} +
  SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$stage" \
    "$out/${package}_${version}_${arch}.deb" > /dev/null
}
deb_package padlink lib "$root/packaging/deb/control.in"
deb_package padlink-sim sim "$root/packaging/deb/control-sim.in"

echo "dist: $out/$name.zip"
echo "dist: $out/padlink_${version}_${arch}.deb"
echo "dist: $out/padlink-sim_${version}_${arch}.deb"
