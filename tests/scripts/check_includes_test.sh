#!/usr/bin/env bash
# scripts/check-includes.sh passes on the tree as it is, and fails, naming the file, on a
# copy of the tree with one include against the layering (or one direct clock or random
# call) added.
# Usage: check_includes_test.sh <source root>
set -euo pipefail
root="${1:?source root}"
check="$root/scripts/check-includes.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$check" "$root" >/dev/null || { echo "FAIL: the tree itself does not pass"; exit 1; }

failures=0
# file to add a line to | the line | what the message must name
cases=(
  'platform/text.cpp|#include "pdflib/pdf.h"|platform/text.cpp: includes "pdflib/pdf.h" against the direction'
  'base/ex.cpp|#include "platform/text.h"|base/ex.cpp: includes "platform/text.h" against the direction'
  'pdflib/syntax/tok.cpp|#include "pdflib/document/pdfmem.h"|pdflib/syntax/tok.cpp: includes "pdflib/document/pdfmem.h"'
  'pdflib/filters/predictor.cpp|#include "pdflib/document/streamdict.h"|pdflib/filters/predictor.cpp: includes "pdflib/document/streamdict.h"'
  'pdflib/crypto/hasher.cpp|#include "pdflib/syntax/tok.h"|pdflib/crypto/hasher.cpp: includes "pdflib/syntax/tok.h"'
  'pdflib/crypto/hasher.h|#include "pdflib/signing/digsig.h"|pdflib/crypto/hasher.h: includes "pdflib/signing/digsig.h"'
  'pdflib/document/pdfmem.cpp|#include "pdflib/pdf.h"|pdflib/document/pdfmem.cpp: includes "pdflib/pdf.h"'
  'pdflib/document/xreftable.h|#include "pdflib/signing/sigannot.h"|pdflib/document/xreftable.h: includes "pdflib/signing/sigannot.h"'
  'pdflib/appearance/textformatter.cpp|#include "pdflib/signing/digsig.h"|pdflib/appearance/textformatter.cpp: includes "pdflib/signing/digsig.h" against the direction'
  'pdflib/filters/flatedecode.h|#include <zlib.h>|pdflib/filters/flatedecode.h: third-party header <zlib.h>'
  'pdflib/crypto/hasher.h|#include <openssl/evp.h>|pdflib/crypto/hasher.h: third-party header <openssl/evp.h>'
  'pdflib/crypto/signature.h|#include "platform/opensslptr.h"|pdflib/crypto/signature.h: includes "platform/opensslptr.h"'
  'pdflib/crypto/signature.h|#include "platform/httpclient.h"|pdflib/crypto/signature.h: reaches a third-party header through platform/httpclient.h -> <curl/curl.h>'
  'pdflib/document/pdfmem.cpp|static const auto t0 = std::time(nullptr);|pdflib/document/pdfmem.cpp: calls std::time() directly'
  'tools/pdfinspect.cpp|static const int r0 = rand();|tools/pdfinspect.cpp: calls rand() directly'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  rm -rf "$work/tree" && mkdir "$work/tree"
  cp -r "$root/base" "$root/platform" "$root/pdflib" "$root/VellumkeepSign" "$root/tools" \
    "$work/tree/"
  printf '%s\n' "$line" >>"$work/tree/$file"
  if bash "$check" "$work/tree" >"$work/out" 2>&1; then
    echo "FAIL: '$line' in $file passed the check"; failures=$((failures + 1))
  elif ! grep -qF -- "$expected" "$work/out"; then
    echo "FAIL: '$line' in $file: expected '$expected' in:"; cat "$work/out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "check-includes: ${#cases[@]} violations caught"
