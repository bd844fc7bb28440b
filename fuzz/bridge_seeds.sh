#!/usr/bin/env bash
# Seed corpora for ipc_request_fuzz, fallback_fuzz and args_fuzz, from the bridge tests' cases:
#   fuzz/bridge_seeds.sh DIR  ->  DIR/ipc_request, DIR/fallback, DIR/args
set -euo pipefail
out="$1"
mkdir -p "$out/ipc_request" "$out/fallback" "$out/args"
n=0
request() { printf '%s' "$1" >"$out/ipc_request/seed-$n"; n=$((n + 1)); }
headers=$'Content-Type: application/json\nShell-Invoke-Key: 0123456789abcdefghij\nOrigin: https://app.velmiron.com\nShell-Callback: 12\nShell-Error: 13'
request $'ipc://localhost/plugin%3Aevent%7Clisten\n'"$headers"$'\n\n{"event":"desktop://navigate"}'
request $'ipc://localhost/set_unread_count\n'"$headers"$'\n\n{"count":1}'
request $'ipc://localhost/x/../show_main_window?q\n'"$headers"$'\n\n'
request $'ipc://localhost/a%FFb%C3%A9\n'"$headers"$'\n\n{x'
request $'ipc://localhost/open_app_window\nContent-Type: application/octet-stream\nShell-Invoke-Key: k\nOrigin: https://app.velmiron.com\nShell-Callback: 4294967295\nShell-Error: 0\n\n\x00\x01\xff'
request $'ipc://localhost/x\nContent-Type: text/plain\nShell-Invoke-Key: k\nOrigin: null\nShell-Callback: 12a\n\n'
request $'ipc://evil.example/show_main_window\n'"$headers"$'\n\n[[[[[[[[[[]]]]]]]]]]'
n=0
fallback() { printf '%s' "$1" >"$out/fallback/seed-$n"; n=$((n + 1)); }
fallback '{"cmd":"set_unread_count","callback":1,"error":4294967295,"payload":{"count":3},"options":{"headers":{"X-A":"b"},"customProtocolIpcBlocked":true},"__SHELL_INVOKE_KEY__":"0123456789abcdefghij"}'
fallback '{"cmd":5,"callback":-1,"error":1.5,"payload":null,"options":3}'
fallback '{"cmd":"plugin:event|emit","callback":1,"error":2,"payload":{"event":"x","payload":[[[[["\u2028"]]]]]},"__SHELL_INVOKE_KEY__":"k"}'
fallback '[1]'
fallback '{nope'
n=0
args() { printf '%s' "$1" >"$out/args/seed-$n"; n=$((n + 1)); }
args '{"count":1}'
args '{"count":-1,"url":"https://example.com/a","label":null,"path":5}'
args '{"count":2.5,"url":"\u0000\u007f","path":"/calendar"}'
args '{"count":4294967296,"label":true,"path":[1,{"a":{}}]}'
args '[1,2,3]'
args '"text"'
