#!/usr/bin/env bash
# Seed corpora for release_fuzz and minisign_fuzz, from the updater tests' cases and a key and signatures
# made now by minisign:  fuzz/updater_seeds.sh DIR  ->  DIR/release, DIR/minisign
set -euo pipefail
out="$1"
mkdir -p "$out/release" "$out/minisign"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

i=0
seed() { printf '%s' "$1" >"$out/release/seed-$i"; i=$((i + 1)); }
seed '{"version": "v1.2.0", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00.5+02:00", "url": "https://velmiron.com/p.tar.gz", "signature": "c2ln"}'
seed '{"name": "2.0.0", "url": "https://a.example/p", "signature": "s"}'
seed '{"version": "1.0.0", "name": "1.0.0"}'
seed '["vvv1.2.3-rc.1+b5", null, null, null, "https://a.example/p", "s"]'
seed '["1.0.0", "n", "2024-01-01T00:00:00Z", {"darwin-x86_64": {"url": "https://a.example/m", "signature": "m"}}, null, null]'
seed '{"version": "1.0.0", "url": "https://a.example/top", "platforms": {"darwin-x86_64": {"url": "https://a.example/plain", "signature": "p"}, "darwin-x86_64-app": {"url": "https://a.example/app", "signature": "a"}}}'
seed '{"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://a.example/w"}}}'
seed '{"version": "01.2.3", "pub_date": "2024-13-01T00:00:00Z", "url": "/relative", "signature": 7}'
seed '{"version": 123456789012345678901234567890, "notes": 1e400}'
seed '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'

minisign -G -W -f -p "$work/k.pub" -s "$work/k.key" >/dev/null
printf 'package' >"$work/p"
minisign -S -s "$work/k.key" -m "$work/p" -x "$work/p.sig" -t 'timestamp:1 file:p' >/dev/null
minisign -S -l -s "$work/k.key" -m "$work/p" -x "$work/p.legacy" -t 'timestamp:1 file:p' >/dev/null
n=0
for f in "$work/k.pub" "$work/p.sig" "$work/p.legacy"; do
  for selector in 0 1; do
    { printf "\\x0$selector"; cat "$f"; } >"$out/minisign/seed-$n"; n=$((n + 1))
  done
  for selector in 2 3; do
    { printf "\\x0$selector"; base64 -w0 "$f"; } >"$out/minisign/seed-$n"; n=$((n + 1))
  done
done
