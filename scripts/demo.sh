#!/usr/bin/env bash
# Installs dependencies, builds VellumkeepSign and signs the bundled sample PDF with a demo
# certificate made on the spot. Everything the demo makes stays under build/demo/demo;
# the user's own store and settings are never touched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF

demo="$root/build/demo/demo"
rm -rf "$demo"
mkdir -p "$demo/home/store/My" "$demo/home/store/CA" "$demo/home/store/Root"
export VELLUMKEEP_HOME="$demo/home"

# A self-signed demo certificate with its key in the demo store "My".
openssl req -x509 -newkey rsa:2048 -nodes -days 730 -sha256 \
  -subj "/CN=Vellumkeep Demo Signer/O=Vellumkeep Demo" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" \
  -addext "extendedKeyUsage=emailProtection" \
  -keyout "$demo/home/store/My/demo.key" -out "$demo/home/store/My/demo.crt" 2>/dev/null
thumbprint="$(openssl x509 -in "$demo/home/store/My/demo.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"

cp data/sample.pdf "$demo/signed.pdf"
echo "Signing $demo/signed.pdf with the demo certificate $thumbprint:"
./build/demo/VellumkeepSign/VellumkeepSign /f "$demo/signed.pdf" /sha1 "$thumbprint" \
  /reason "Demonstration" /location "Vellumkeep demo"
echo
echo "Signed file: $demo/signed.pdf"
echo "What pdfsig says about it:"
pdfsig "$demo/signed.pdf"
