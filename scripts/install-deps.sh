#!/usr/bin/env bash
# Installs every Debian package that the build, the demo and the tests need.
set -euo pipefail
packages=(
  # build
  g++ clang cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libjpeg62-turbo-dev libssl-dev libcurl4-openssl-dev libgif-dev libpng-dev libfontconfig-dev
  libexpat1-dev
  fonts-liberation2 libclang-rt-14-dev clang-format
  libp11-dev libp11-kit-dev p11-kit-modules libidn-dev
  # the Debian package (cpack -G DEB: dependencies by dpkg-shlibdeps) and its manual pages
  dpkg-dev file man-db
  # tests: real PKI, validators and encoders
  openssl poppler-utils qpdf mupdf-tools libnss3-tools python3 libtiff-tools libjpeg-turbo-progs
  softhsm2 opensc python3-fonttools imagemagick fonts-dejavu-core libimage-exiftool-perl
  # bench/sign_bench: a peer signer timed beside ours
  libpodofo-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
