#!/usr/bin/env bash
# Makes the Debian package and tries it as a new user would: installs it with apt (which
# pulls its dependencies), signs the bundled sample with the installed program from a folder
# outside the source tree, finds the manual page, checks that the package holds exactly the
# expected files, and removes it again, leaving nothing behind.
# Usage: scripts/package-check.sh [build folder]   (default build/release; a folder that is
# not configured yet gets a release build without tests). Skipped without dpkg or root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build/release}"

if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "package check skipped: no dpkg"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package check skipped: installing a package needs root"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF \
    -DVK_BUILD_BENCH=OFF
fi
# Only what the package holds (nothing to do after a whole build).
cmake --build "$build" -j "$(nproc)" --target VellumkeepSign VellumkeepCerts vksign_docs vkcerts_docs \
  vk_changelog

echo "== Debian package =="
rm -f "$build"/vellumkeep_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/vellumkeep_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made no single package"; exit 1; }
deb="$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")"
version="$(sed -n 's/^project(Vellumkeep VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$(dpkg-deb -f "$deb" Package)" = vellumkeep ] || { echo "FAIL: package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "FAIL: package version"; exit 1; }
for needed in libssl3 libcurl4; do
  dpkg-deb -f "$deb" Depends | grep -q "$needed" || { echo "FAIL: Depends lacks $needed"; exit 1; }
done
echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"

expected="/usr/bin/VellumkeepCerts
/usr/bin/VellumkeepSign
/usr/share/bash-completion/completions/VellumkeepCerts
/usr/share/bash-completion/completions/VellumkeepSign
/usr/share/doc/vellumkeep/README.md
/usr/share/doc/vellumkeep/changelog.gz
/usr/share/doc/vellumkeep/copyright
/usr/share/man/man1/VellumkeepCerts.1.gz
/usr/share/man/man1/VellumkeepSign.1.gz"

# A package left installed by an earlier run goes first; this run's goes whatever happens.
if dpkg-query -W -f='${db:Status-Status}' vellumkeep 2>/dev/null | grep -q installed; then
  "${apt[@]}" remove -y vellumkeep >/dev/null
fi
work="$(mktemp -d)"
cleanup() {
  rm -rf "$work"
  if dpkg-query -W -f='${db:Status-Status}' vellumkeep 2>/dev/null | grep -q installed; then
    "${apt[@]}" remove -y vellumkeep >/dev/null || true
  fi
}
trap cleanup EXIT

"${apt[@]}" install -y "$deb" >/dev/null
[ "$(command -v VellumkeepSign)" = /usr/bin/VellumkeepSign ] || { echo "FAIL: VellumkeepSign not on PATH"; exit 1; }
installed="$(dpkg -L vellumkeep | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort)"
if [ "$installed" != "$expected" ]; then
  echo "FAIL: the package holds other files than expected:"
  diff <(echo "$expected") <(echo "$installed") || true
  exit 1
fi
[ "$(man -w VellumkeepSign)" = /usr/share/man/man1/VellumkeepSign.1.gz ] || { echo "FAIL: man -w VellumkeepSign"; exit 1; }
[ "$(man -w VellumkeepCerts)" = /usr/share/man/man1/VellumkeepCerts.1.gz ] || { echo "FAIL: man -w VellumkeepCerts"; exit 1; }
[ "$(VellumkeepSign --version | head -n 1)" = "VellumkeepSign $version" ] || { echo "FAIL: --version"; exit 1; }

# Signing from a folder outside the source tree, with a certificate made as the demo does.
cd "$work"
export VELLUMKEEP_HOME="$work/home"
mkdir -p home/store/My
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 \
  -subj "/CN=Vellumkeep Package Check" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" \
  -keyout home/store/My/check.key -out check.crt 2>/dev/null
VellumkeepCerts --import check.crt >/dev/null
thumbprint="$(openssl x509 -in check.crt -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"
VellumkeepCerts /list | grep -q "$thumbprint" || { echo "FAIL: VellumkeepCerts /list"; exit 1; }
cp "$root/data/sample.pdf" signed.pdf
out="$(VellumkeepSign --f signed.pdf --sha1="$thumbprint" /reason "Package check" /embed-revocation n)"
[ "$out" = "Success" ] || { echo "FAIL: the installed VellumkeepSign printed: $out"; exit 1; }
if command -v pdfsig >/dev/null; then
  pdfsig signed.pdf | grep -q "Signature is Valid." || { echo "FAIL: pdfsig"; pdfsig signed.pdf; exit 1; }
fi
cd "$root"

if command -v lintian >/dev/null; then
  echo "== lintian =="
  lintian --tag-display-limit 0 "$deb" || { echo "FAIL: lintian reports errors"; exit 1; }
fi

"${apt[@]}" remove -y vellumkeep >/dev/null
status="$(dpkg-query -W -f='${db:Status-Status}' vellumkeep 2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = not-installed ] || { echo "FAIL: after removal the package is $status"; exit 1; }
for f in $expected /usr/share/doc/vellumkeep; do
  [ ! -e "$f" ] || { echo "FAIL: $f is left after removal"; exit 1; }
done
echo "package check passed: $(basename "$deb") installs, signs, has its manual pages, removes cleanly"
