#!/usr/bin/env bash
# Seed corpora for every fuzz target, one folder each named as the target:
#   fuzz/seeds.sh DIR  ->  DIR/url_fuzz, DIR/url_pattern_fuzz, ..., DIR/update_archive_fuzz
# The URL parser and URL patterns start from the conformance data, the bridge's and the updater's readers
# from their own seed scripts, the update package reader from the install tests' packages (uncompressed:
# the target compresses what it is given), the rest from a few cases of their tests.
set -euo pipefail
out="$(mkdir -p "$1" && cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
data="${VM_TESTDATA_DIR:-$root/tests/data}/wpt"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# URLs: every input, the selector byte (which base it is read against) alternating between two values.
python3 - "$data" "$out" <<'EOF'
import json, os, sys
data, out = sys.argv[1], sys.argv[2]
def write(folder, name, payload):
    os.makedirs(f"{out}/{folder}", exist_ok=True)
    with open(f"{out}/{folder}/{name}", "wb") as f:
        f.write(payload)
urls = [e for e in json.load(open(f"{data}/urltestdata.json", encoding="utf-8")) if isinstance(e, dict)]
for i, e in enumerate(urls):
    text = e["input"].encode("utf-8", "surrogatepass")
    write("url_fuzz", f"seed-{i}", (b"\x00" if i % 2 else b"\x07") + text)
# URL patterns: each constructor string with its first address, under the four selector bits in turn.
patterns = json.load(open(f"{data}/urlpatterntestdata.json", encoding="utf-8"))
n = 0
for e in patterns:
    if not e.get("pattern") or not isinstance(e["pattern"][0], str):
        continue
    address = next((a for a in e.get("inputs", []) if isinstance(a, str)), "")
    payload = bytes([n % 8]) + e["pattern"][0].encode("utf-8", "surrogatepass") + b"\x01" + \
        address.encode("utf-8", "surrogatepass")
    write("url_pattern_fuzz", f"seed-{n}", payload)
    n += 1
EOF

# Regular expressions: the forms that patterns compile to, and some the engine must refuse or bound.
mkdir -p "$out/regexp_fuzz"
n=0
regexp() { printf '%b' "$1" >"$out/regexp_fuzz/seed-$n"; n=$((n + 1)); }
regexp '\x00[^/]+?\x01abc'
regexp '\x01(?:foo|bar)(\\d+)?\x01BAR12'
regexp '\x00((?:[^\\/]+?))(?:\\/(.*))?\x01a/b/c'
regexp '\x00(a*)*b\x01aaaaaaaaaaaaaaaaaaaaaaaaaaaac'
regexp '\x00[\\u{1F600}-\\u{1F64F}]\x01\xf0\x9f\x98\x80'
regexp '\x00(\x01'
regexp '\x00a{2,1}\x01aa'

# Tray content: both record forms, and text that must be refused.
mkdir -p "$out/tray_content_fuzz"
labels='{"open":"O","goTo":"G","recentProjects":"R","status":"S","startAtLogin":"L","checkForUpdates":"C","restartToUpdate":"U","quit":"Q"}'
n=0
tray() { printf '%s' "$1" >"$out/tray_content_fuzz/seed-$n"; n=$((n + 1)); }
tray '{"labels":'"$labels"',"pages":[{"id":"p","label":"Page"}],"projects":[["x","X"]],"statuses":[]}'
tray '[["O","G","R","S","L","C","U","Q"],[],[{"id":"a","label":"A"}],[["b","B"]]]'
tray '{"labels":{"open":"o"}}'
tray '{"labels":'"$labels"',"pages":[[[[[[[[[[[]]]]]]]]]]]}'
tray '{"labels":"\u00ff"}'

# Hand-over messages: a folder and arguments, pairs of zero bytes between them.
mkdir -p "$out/handover_fuzz"
printf '/home/u\0\0velmiron-desktop\0\0velmiron://open?path=/calendar' >"$out/handover_fuzz/seed-0"
printf '\0\0' >"$out/handover_fuzz/seed-1"
printf '/a\0b\0\0c\xff' >"$out/handover_fuzz/seed-2"

# Window-state files: the object and the array record, and what must be refused.
mkdir -p "$out/window_state_fuzz"
n=0
state() { printf '%s' "$1" >"$out/window_state_fuzz/seed-$n"; n=$((n + 1)); }
state '{"main":{"width":800,"height":600,"x":100,"y":50,"prev_x":10,"prev_y":20,"maximized":false,"visible":true,"decorated":false,"fullscreen":false}}'
state '{"main":[800,600,100,50,10,20,false,true,false,false],"call":[1,1,-5,-5,0,0,true,false,true,true]}'
state '{"main":{"width":-1}}'
state '{}'

# The bridge's and the updater's readers.
bash "$here/bridge_seeds.sh" "$work/bridge"
bash "$here/updater_seeds.sh" "$work/updater"
for pair in ipc_request:ipc_request_fuzz fallback:fallback_fuzz args:args_fuzz; do
  mkdir -p "$out/${pair#*:}" && cp "$work/bridge/${pair%%:*}"/* "$out/${pair#*:}/"
done
for pair in release:release_fuzz minisign:minisign_fuzz; do
  mkdir -p "$out/${pair#*:}" && cp "$work/updater/${pair%%:*}"/* "$out/${pair#*:}/"
done

# Update packages: the install tests' hostile and odd packages, as the tar streams inside them.
mkdir -p "$work/packages" "$out/update_archive_fuzz"
python3 "$root/tests/components/updater/make_archives.py" "$work/packages" "$work/outside" >/dev/null
for f in "$work/packages"/*; do
  gzip -dc "$f" >"$out/update_archive_fuzz/$(basename "$f")" 2>/dev/null || rm -f "$out/update_archive_fuzz/$(basename "$f")"
done
