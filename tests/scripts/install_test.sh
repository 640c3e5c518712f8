#!/usr/bin/env bash
# What cmake --install puts in place: exactly the two programs, their manual pages and bash
# completions, the README, licence and changelog; man reads the pages without a warning, bash
# reads the completions, the completions offer what they should, and every option
# VellumkeepCerts' usage names is in its manual page and completion.
# Usage: install_test.sh <build folder> <source root>
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
root="$(cd "${2:?source root}" && pwd)"
sign_man="$build/VellumkeepSign/VellumkeepSign.1"
sign_completion="$build/VellumkeepSign/VellumkeepSign.bash-completion"
certs_man="$root/tools/VellumkeepCerts.1"
certs_completion="$root/tools/VellumkeepCerts.bash-completion"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for page in "$sign_man" "$certs_man" "$sign_man.gz" "$build/tools/VellumkeepCerts.1.gz"; do
  [ -s "$page" ] || fail "$page is missing"
done
for page in "$sign_man" "$certs_man"; do
  warnings="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)" ||
    fail "man cannot format $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done
for script in "$sign_completion" "$certs_completion"; do
  bash -n "$script" || fail "bash cannot read $script"
done

# What the completion offers: <script>|<function>|<words, the last one being completed>|<offer>
cases=(
  "$sign_completion|_vellumkeepsign|VellumkeepSign --sha|--sha1"
  "$sign_completion|_vellumkeepsign|VellumkeepSign /f x /pos|/position"
  "$sign_completion|_vellumkeepsign|VellumkeepSign /position bottomr|bottomright"
  "$sign_completion|_vellumkeepsign|VellumkeepSign --pades l|lt"
  "$sign_completion|_vellumkeepsign|VellumkeepSign --pades = l|lt"
  "$sign_completion|_vellumkeepsign|VellumkeepSign --show-date =|y n"
  "$sign_completion|_vellumkeepsign|VellumkeepSign /sha1 |"
  "$sign_completion|_vellumkeepsign|VellumkeepSign --vers|--version"
  "$sign_completion|_vellumkeepsign|VellumkeepSign /help /vers|/version"
  "$certs_completion|_vellumkeepcerts|VellumkeepCerts /st|/store"
  "$certs_completion|_vellumkeepcerts|VellumkeepCerts --list --store R|Root"
  "$certs_completion|_vellumkeepcerts|VellumkeepCerts --del|--delete"
)
for case in "${cases[@]}"; do
  IFS='|' read -r script function words expected <<<"$case"
  offered="$(bash -c '
    source "$1"
    read -r -a COMP_WORDS <<<"$3"
    [[ "$3" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$2"
    echo "${COMPREPLY[*]}"' _ "$script" "$function" "$words")"
  [ "$offered" = "$expected" ] || fail "completing [$words]: offered [$offered], expected [$expected]"
done
# File names for the document.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/contract.pdf"
offered="$(cd "$scratch" && bash -c 'source "$1"; COMP_WORDS=(VellumkeepSign --f cont); COMP_CWORD=2
  _vellumkeepsign; echo "${COMPREPLY[*]}"' _ "$sign_completion")"
[ "$offered" = "contract.pdf" ] || fail "completing a file after --f: offered [$offered]"

# The installed files, under a prefix of our own.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$(cd "$scratch/prefix" && find . -type f | sort | tr '\n' ' ')"
expected="./bin/VellumkeepCerts ./bin/VellumkeepSign ./share/bash-completion/completions/VellumkeepCerts \
./share/bash-completion/completions/VellumkeepSign ./share/doc/vellumkeep/README.md \
./share/doc/vellumkeep/changelog.gz ./share/doc/vellumkeep/copyright \
./share/man/man1/VellumkeepCerts.1.gz ./share/man/man1/VellumkeepSign.1.gz "
[ "$installed" = "$expected" ] || fail "cmake --install installed [$installed]"
found="$(MANPATH="$scratch/prefix/share/man" man -w VellumkeepSign)"
[ "$found" = "$scratch/prefix/share/man/man1/VellumkeepSign.1.gz" ] || fail "man -w found [$found]"

# Every option VellumkeepCerts' usage names.
usage="$("$build/tools/VellumkeepCerts" /help)"
options="$(grep -oE '(^|[ [|])/[a-z?]+' <<<"$usage" | sed 's/^[ [|]//' | sort -u)"
[ -n "$options" ] || fail "no option found in VellumkeepCerts' usage"
for option in $options; do
  name="${option#/}"
  grep -qF -- "/${name//-/\\-}" "$certs_man" || fail "VellumkeepCerts.1 lacks $option"
  [ "$name" = "?" ] && continue
  grep -qE -- "(^| |\")/$name( |\"|\))" "$certs_completion" || fail "the completion lacks /$name"
  grep -qE -- "(^| |\")--$name( |\"|\))" "$certs_completion" || fail "the completion lacks --$name"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install, manual pages and completions: all checks passed"
