#!/usr/bin/env bash
# Batch signing against a shell loop of single runs: COUNT copies of the one-page sample,
# signed with a chain certificate whose revocation is checked by OCSP and CRL on the local
# test PKI (tests/support/testpki.py), without and with the local timestamp server
# (tests/support/testtsa.py). Prints wall times, the throughput ratio, the batch's peak memory
# (also for a list three times as long, to show it does not grow with the list), the requests
# the PKI's server received, and the load of the machine.
#
#   bash bench/batch_bench.sh <build-dir> [count=1000] [jobs=number of processors]
#
# TSA_DELAY_MS=N makes the timestamp server answer N ms late, as a distant one does.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?build directory}" && pwd)"
count="${2:-1000}"
jobs="${3:-$(nproc)}"
bin="$build/VellumkeepSign/VellumkeepSign"
[ -x "$bin" ] || { echo "no $bin: build VellumkeepSign first" >&2; exit 1; }

work="$(mktemp -d /tmp/vk-batch-bench.XXXXXX)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/support/testpki.py" make "$work/pki" >/dev/null
python3 "$root/tests/support/testpki.py" serve "$work/pki" --port-file "$work/pki.port" &
pids+=($!)
python3 "$root/tests/support/testtsa.py" "$work/tsa" >"$work/tsa.port" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/pki.port" ] && [ -s "$work/tsa.port" ] && break
    sleep 0.1
done
tsa="http://127.0.0.1:$(head -1 "$work/tsa.port")/ok"
if [ -n "${TSA_DELAY_MS:-}" ]; then
    tsa="http://127.0.0.1:$(head -1 "$work/tsa.port")/delay/$TSA_DELAY_MS"
fi

export VELLUMKEEP_HOME="$work/home"
mkdir -p "$VELLUMKEEP_HOME/store/My" "$VELLUMKEEP_HOME/store/CA" "$VELLUMKEEP_HOME/store/Root"
cp "$work/pki/signer.pem" "$VELLUMKEEP_HOME/store/My/signer.crt"
cp "$work/pki/signer.key" "$VELLUMKEEP_HOME/store/My/signer.key"
cp "$work/pki/ca.pem" "$VELLUMKEEP_HOME/store/CA/ca.crt"
cp "$work/pki/root.pem" "$VELLUMKEEP_HOME/store/Root/root.crt"
sha1="$(openssl x509 -in "$work/pki/signer.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)"

# copies <folder> <n>: n copies of the sample, their list in <folder>.txt
copies() {
    rm -rf "$1"
    mkdir -p "$1"
    : >"$1.txt"
    for i in $(seq "$2"); do
        cp "$root/data/sample.pdf" "$1/doc-$i.pdf"
        echo "$1/doc-$i.pdf" >>"$1.txt"
    done
}

now() { date +%s.%N; }
requests() { wc -l <"$work/pki/requests.log" 2>/dev/null || echo 0; }

echo "documents: $count, jobs: $jobs, processors: $(nproc), timestamp delay: ${TSA_DELAY_MS:-0} ms, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %10s %10s %9s %12s %14s\n' mode "loop s" "batch s" ratio "batch MB" "PKI requests"
for mode in plain timestamp; do
    extra=()
    [ "$mode" = timestamp ] && extra=(/timestamp-url "$tsa")

    copies "$work/loop" "$count"
    start=$(now)
    while read -r f; do
        "$bin" /f "$f" /sha1 "$sha1" "${extra[@]}" >/dev/null || echo "single run failed: $f" >&2
    done <"$work/loop.txt"
    loop=$(echo "$(now) - $start" | bc)

    copies "$work/batch" "$count"
    before=$(requests)
    start=$(now)
    /usr/bin/time -f '%M' -o "$work/mem" "$bin" /batch "$work/batch.txt" /sha1 "$sha1" \
        /jobs "$jobs" "${extra[@]}" >"$work/batch.out" || true
    batch=$(echo "$(now) - $start" | bc)
    tail -1 "$work/batch.out" | grep -q "Signed $count of $count documents" ||
        { echo "batch failed:"; grep -v '^OK' "$work/batch.out" | head; }
    asked=$(($(requests) - before))
    printf '%-14s %10.1f %10.1f %8.1fx %12.1f %14d\n' "$mode" "$loop" "$batch" \
        "$(echo "$loop / $batch" | bc -l)" "$(echo "$(cat "$work/mem") / 1024" | bc -l)" "$asked"
done

# Peak memory against the list's length: the same documents listed three times over (each
# later signature is an incremental update of the one before).
for _ in $(seq 3); do cat "$work/batch.txt"; done >"$work/long.txt"
/usr/bin/time -f '%M' -o "$work/mem" "$bin" /batch "$work/long.txt" /sha1 "$sha1" \
    /jobs "$jobs" >"$work/long.out" || true
echo "list of $(wc -l <"$work/long.txt") entries: $(tail -1 "$work/long.out"), peak $(echo "$(cat "$work/mem") / 1024" | bc -l | cut -c1-6) MB"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
