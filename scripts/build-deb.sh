#!/usr/bin/env bash
# Builds the Debian package velmora_<version>_amd64.deb from a Release build and checks it: its
# dependencies (computed from the binary), its files (program, desktop entry, icons, copyright,
# changelog), and lintian with no error. The package is left in the build folder.
#
#   scripts/build-deb.sh            # build folder build-release/ (BUILD_DIR to change it)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR=${BUILD_DIR:-build-release}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Only the program is built: the package holds nothing else (no tests, no benchmarks).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}"
cmake --build "$BUILD_DIR" --target velmora
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
deb="$BUILD_DIR/velmora_${version}_amd64.deb"
rm -f "$deb"
(cd "$BUILD_DIR" && cpack -G DEB)
test -f "$deb" || { echo "build-deb: $deb was not made" >&2; exit 1; }

fail() { echo "build-deb: $*" >&2; exit 1; }
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
echo "$info"
echo "$contents"

grep -q "^ Package: velmora$" <<<"$info" || fail "package name"
grep -q "^ Version: ${version}$" <<<"$info" || fail "version"
grep -q "^ Architecture: amd64$" <<<"$info" || fail "architecture"
# Found by dpkg-shlibdeps in the binary: Qt's widget library and the C++ runtime at least.
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for library in libqt6widgets6 libqt6network6 libstdc++6 libc6 ca-certificates; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
for file in ./usr/bin/velmora ./usr/share/applications/org.velmora.Velmora.desktop \
            ./usr/share/doc/velmora/copyright ./usr/share/doc/velmora/changelog.gz \
            ./usr/share/man/man1/velmora.1.gz; do
  grep -q " ${file}$" <<<"$contents" || fail "missing $file"
done
for size in 16 24 32 48 64 128 256; do
  grep -q " ./usr/share/icons/hicolor/${size}x${size}/apps/org.velmora.Velmora.png$" <<<"$contents" \
    || fail "missing the ${size} px icon"
done
# Each file is read whole before it is searched: a grep -q at the end of the pipe would stop
# early, and tar, killed by SIGPIPE, would fail the script under pipefail.
packaged() { dpkg-deb --fsys-tarfile "$deb" | tar -xO "$1"; }
copyright=$(packaged ./usr/share/doc/velmora/copyright)
grep -q "^License: OFL-1.1$" <<<"$copyright" || fail "the copyright file does not name the fonts' licence"
desktop=$(packaged ./usr/share/applications/org.velmora.Velmora.desktop)
grep -q "^Exec=velmora %U$" <<<"$desktop" || fail "the desktop entry does not take links"

lintian --fail-on error "$deb"
echo "build-deb: $deb is ready"
