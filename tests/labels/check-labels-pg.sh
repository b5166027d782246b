#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Instances sharing one PostgreSQL (run inside pg-server.sh): a report through one shows in the
# other's answers within a second; one network reporting through both counts once; with the
# server stopped, reports answer 503 with Retry-After, lookups keep their labels, the outage and
# the return are logged once and shown in /metrics, and reports are taken again within 2 s; two
# instances migrating one empty database together make one schema; a schema newer than known
# ends the start.
# Usage: pg-server.sh run check-labels-pg.sh ZUNO-LOOKUPD
set -euo pipefail
lookupd=$1
. "$(dirname "$0")/../resources/checks.sh"
. "$(dirname "$0")/labels-checks.sh"
: "${ZUNO_TEST_DATABASE:?run me through pg-server.sh}"
work=$(mktemp -d)
pids=()
trap 'kill -KILL "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
db=$ZUNO_TEST_DATABASE

# metric ADDRESS SERIES: its value in the instance's /metrics.
metric() { curl -s --max-time 5 "http://$1/metrics" | awk -v series="$2" '$1 == series { print $2 }'; }
up='zuno_label_store_up{store="postgresql"}'

start_lookupd "$work/a.log" --database "$db"
a=$started_address
pids+=("$started_pid")
start_lookupd "$work/b.log" --database "$db"
b=$started_address
pids+=("$started_pid")

# --- a report through one shows in the other within a second
for net in 1 2; do [ "$(report_to "$a" "127.0.$net.1" 13800138000 诈骗电话)" = 201 ] || fail "report through A"; done
[ "$(report_to "$a" 127.0.3.1 13800138000 诈骗电话)" = 201 ] || fail "third report through A"
start=$(date +%s%N)
until label_at "$b" 13800138000 | grep -q 诈骗电话; do
  [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 1000 ] || { fail "B did not show A's label within 1 s"; break; }
  sleep 0.02
done
echo "B shows A's label after $(( ($(date +%s%N) - start) / 1000000 )) ms"
# within_second WHAT COMMAND...: COMMAND succeeds within a second (B shows WHAT).
within_second() {
  local what=$1 start
  shift
  start=$(date +%s%N)
  until "$@"; do
    [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 1000 ] || { fail "B did not show $what within 1 s"; return; }
    sleep 0.02
  done
}
# A withdrawal and a block's place, which change other things than a number's reports.
curl -s -o /dev/null -X DELETE --interface 127.0.3.1 "http://$a/api/v1/reports?number=13800138000"
within_second "A's withdrawal" eval '! label_at "$b" 13800138000 | grep -q 诈骗电话'
[ "$(report_to "$a" 127.0.3.1 13800138000 诈骗电话)" = 201 ] || fail "a report again after its withdrawal"
within_second "A's label again" eval 'label_at "$b" 13800138000 | grep -q 诈骗电话'
place_of() { curl -s --max-time 5 "http://$1/api/v1/lookup?number=$2" | python3 -c 'import json,sys; print(json.load(sys.stdin)["location"] or "")'; }
if [ -z "$(place_of "$b" 19912345678)" ]; then
  for net in 6 7 8; do
    curl -s -o /dev/null --interface "127.0.$net.1" -H 'Content-Type: application/json' \
      -d '{"number":"19912345678","province":"广东省","city":"深圳市"}' "http://$a/api/v1/places"
  done
  within_second "A's block place" eval 'place_of "$b" 19912345678 | grep -q 深圳'
else
  fail "19912345678 has a place already: pick a block without one"
fi

# --- one network through both instances counts once
for net in 4 5; do report_to "$a" "127.0.$net.1" 13900139000 骚扰电话 >/dev/null; done
# Through B, network 5's report replaces its own from A: the same key on both.
[ "$(report_to "$b" 127.0.5.1 13900139000 骚扰电话)" = 200 ] || fail "one network through B is not the one through A"
sleep 0.5
label_at "$b" 13900139000 | grep -q . && [ "$(label_at "$b" 13900139000)" = null ] ||
  fail "two networks, one of them through both instances, labelled a number: $(label_at "$b" 13900139000)"
[ "$(psql_on "$db" "SELECT count(*) FROM reports WHERE number = '+8613900139000'")" = 2 ] ||
  fail "one network through two instances stored twice"

# --- the server stopped for a while: /metrics shows the store down, then back and reconnected
[ "$(metric "$a" "$up")" = 1 ] || fail "the store is not up before the outage: $(metric "$a" "$up")"
reconnects=$(metric "$a" zuno_label_store_reconnects_total)
pg_stop
headers=$(curl -s -D - -o /dev/null --interface 127.0.6.1 -H 'Content-Type: application/json' \
  -d '{"number":"13800138000","category":"骚扰电话"}' "http://$a/api/v1/reports")
grep -q '^HTTP/1.1 503' <<<"$headers" || fail "PostgreSQL stopped: not 503"
grep -qi '^Retry-After: [1-9]' <<<"$headers" || fail "PostgreSQL stopped: no Retry-After"
[ "$(report_to "$a" 127.0.7.1 13800138000 骚扰电话)" = 503 ] || fail "PostgreSQL stopped: second report not 503"
label_at "$a" 13800138000 | grep -q 诈骗电话 || fail "PostgreSQL stopped: the lookup lost its label"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$a/readyz")" = 200 ] || fail "PostgreSQL stopped: /readyz is not 200"
# Reports and places advise trying again when the store does: it reconnects within 2 s.
place_headers=$(curl -s -D - -o /dev/null --interface 127.0.6.1 -H 'Content-Type: application/json' \
  -d '{"number":"19900001234","province":"广东省"}' "http://$a/api/v1/places")
for answer in "$headers" "$place_headers"; do
  grep -q '^HTTP/1.1 503' <<<"$answer" && grep -qi '^Retry-After: 2' <<<"$answer" ||
    fail "PostgreSQL stopped: not 503 with Retry-After: 2: $answer"
done
curl -s "http://$a/metrics" >"$work/outage.metrics"
promtool check metrics <"$work/outage.metrics" >&2 || fail "promtool refuses /metrics during the outage"
[ "$(metric "$a" "$up")" = 0 ] || fail "PostgreSQL stopped: the store is not shown down"
[ "$(metric "$a" zuno_label_store_failed_writes_total)" -ge 2 ] || fail "PostgreSQL stopped: failed writes not counted"
sleep 1
pg_start
start=$(date +%s%N)
until [ "$(report_to "$a" 127.0.8.1 13800138000 骚扰电话)" = 201 ]; do
  [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 2000 ] || { fail "reports not taken within 2 s of PostgreSQL's return"; break; }
  sleep 0.05
done
echo "reports taken again $(( ($(date +%s%N) - start) / 1000000 )) ms after PostgreSQL's return"
[ "$(metric "$a" "$up")" = 1 ] || fail "PostgreSQL back: the store is not shown up"
[ "$(metric "$a" zuno_label_store_reconnects_total)" -gt "$reconnects" ] || fail "PostgreSQL back: no reconnect counted"
[ "$(grep -c 'label database:.*refused' "$work/a.log")" = 1 ] || fail "the outage was not logged once: $(cat "$work/a.log")"
for _ in $(seq 20); do grep -q 'works again, reports' "$work/a.log" && break; sleep 0.05; done
[ "$(grep -c 'works again, reports' "$work/a.log")" = 1 ] || fail "the return was not logged once: $(cat "$work/a.log")"

# --- the connection lost after a commit, while the board reads what changed: the report is stored
# and so answered 201. A lock on imported_labels holds that read until the backend is ended.
report_to "$a" 127.0.9.1 13700137001 骚扰电话 >/dev/null  # a rebuild that is due runs now, unlocked
psql_on "$db" "BEGIN; LOCK TABLE imported_labels; SELECT pg_sleep(10)" >/dev/null 2>&1 &
locker=$!
until [ "$(psql_on "$db" "SELECT count(*) FROM pg_locks WHERE relation = 'imported_labels'::regclass AND granted")" != 0 ]; do sleep 0.02; done
report_to "$a" 127.0.9.1 13700137000 骚扰电话 >"$work/code" &
reporter=$!
for _ in $(seq 100); do
  held=$(psql_on "$db" "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
  [ -n "$held" ] && break
  sleep 0.02
done
psql_on "$db" "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event_type = 'Lock'" >/dev/null
wait "$reporter"
psql_on "$db" "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep%' AND pid <> pg_backend_pid()" >/dev/null
wait "$locker" || true
[ -n "$held" ] || fail "the instance's read after its commit never waited for the lock"
stored=$(psql_on "$db" "SELECT count(*) FROM reports WHERE number = '+8613700137000'")
[ "$stored" = 1 ] && [ "$(cat "$work/code")" = 201 ] ||
  fail "connection lost after the commit: answered $(cat "$work/code"), stored $stored time(s)"

# --- the connections ended while idle (an administrator, a restart, a proxy's timeout): the next
# report finds a new connection at once, and no outage is logged
sleep 0.5
refusals=$(grep -c 'label database:.*refused' "$work/a.log")
psql_on "$db" "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()" >/dev/null
[ "$(report_to "$a" 127.0.9.1 13700137002 骚扰电话)" = 201 ] || fail "a connection ended while idle: the next report was refused"
[ "$(grep -c 'label database:.*refused' "$work/a.log")" = "$refusals" ] || fail "a connection ended while idle: logged as an outage"

# --- a lock held on reports (EXCLUSIVE: reads go on, writes wait): the result page answers from
# the snapshot within its usual time, saying that the details are left out, while reports wait
# and are refused; the outage is logged once and the return once
refusals=$(grep -c 'label database:.*refused' "$work/a.log")
returns=$(grep -c 'works again, reports' "$work/a.log")
psql_on "$db" "BEGIN; LOCK TABLE reports IN EXCLUSIVE MODE; SELECT pg_sleep(14)" >/dev/null 2>&1 &
locker=$!
until [ "$(psql_on "$db" "SELECT count(*) FROM pg_locks WHERE relation = 'reports'::regclass AND mode = 'ExclusiveLock' AND granted")" != 0 ]; do sleep 0.02; done
waiting=()
for round in 1 2 3 4; do
  report_to "$a" "127.0.1$round.1" 13700137003 骚扰电话 >/dev/null &
  waiting+=($!)
  sleep 0.3
  took=$(curl -s -o "$work/page.html" -w '%{time_total}' --max-time 10 "http://$a/lookup?number=13800138000")
  awk -v took="$took" 'BEGIN { exit !(took < 1) }' || fail "a locked table: the page took $took s (round $round)"
  grep -q '诈骗电话' "$work/page.html" && grep -q '未能及时读出' "$work/page.html" ||
    fail "a locked table: the page lacks its label or the sentence on left-out details (round $round)"
  sleep 2.5
done
wait "$locker" || true
start=$(date +%s%N)
until [ "$(report_to "$a" 127.0.15.1 13700137003 骚扰电话)" = 201 ]; do
  [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 6000 ] || { fail "the lock released: reports not taken again"; break; }
  sleep 0.1
done
wait "${waiting[@]}"
for _ in $(seq 20); do [ "$(grep -c 'works again, reports' "$work/a.log")" -gt "$returns" ] && break; sleep 0.05; done
[ "$(grep -c 'label database:.*refused' "$work/a.log")" = $((refusals + 1)) ] ||
  fail "a locked table: the outage not logged once (before: $refusals): $(tail -n +2 "$work/a.log")"
[ "$(grep -c 'works again, reports' "$work/a.log")" = $((returns + 1)) ] ||
  fail "a locked table: the return not logged once (before: $returns): $(tail -n +2 "$work/a.log")"
kill -TERM "${pids[@]}"
wait "${pids[@]}" || true
pids=()

# --- a role that may read and write the tables but not make them serves what the owner migrated
psql_on "$db" "CREATE ROLE zuno_app LOGIN; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO zuno_app"
app=${db/zuno@/zuno_app@}
start_lookupd "$work/app.log" --database "$app"
[ "$(report 127.0.10.1 13600136000 骚扰电话)" = 201 ] || fail "a role with the tables' rights only: report not taken"
"$lookupd" labels export --database "$app" | grep -q '^+8613800138000,' ||
  fail "a role with the tables' rights only: labels export"
kill -TERM "$started_pid"
wait "$started_pid" || true
grep -q 'permission denied' "$work/app.log" && fail "a role with the tables' rights only: $(cat "$work/app.log")"

# --- two instances migrating one empty database together
psql_on "$db" "CREATE DATABASE fresh"
fresh=${db/\/postgres\?/\/fresh?}
for i in 1 2; do
  "$lookupd" --listen 127.0.0.1:0 --database "$fresh" 2>"$work/m$i.log" &
  pids+=($!)
done
for i in 1 2; do wait_listening "$work/m$i.log" "${pids[i - 1]}"; done
[ "$(psql_on "$fresh" 'SELECT count(*), max(version) FROM schema_version')" = "1|2" ] ||
  fail "two instances migrating together: schema_version $(psql_on "$fresh" 'SELECT * FROM schema_version')"
kill -TERM "${pids[@]}"
wait "${pids[@]}" || true
pids=()

# --- labels migrate, before any instance starts
psql_on "$db" "CREATE DATABASE ahead"
ahead=${db/\/postgres\?/\/ahead?}
"$lookupd" labels migrate --database "$ahead" | grep -q 'schema version 2' || fail "labels migrate"
[ "$(psql_on "$ahead" 'SELECT (SELECT version FROM schema_version), count(*) FROM reporter_key')" = "2|1" ] ||
  fail "labels migrate: $(psql_on "$ahead" 'SELECT * FROM schema_version')"

# --- a schema newer than this program knows
psql_on "$fresh" "UPDATE schema_version SET version = 99"
status=0
timeout 10 "$lookupd" --listen 127.0.0.1:0 --database "$fresh" 2>"$work/newer.err" || status=$?
[ "$status" = 1 ] && [ "$(wc -l <"$work/newer.err")" = 1 ] && grep -q 'newer than' "$work/newer.err" ||
  fail "a newer schema: status $status, $(cat "$work/newer.err")"

# --- a password in the URI never reaches the log, whatever becomes of the URI
secret=Sekr3t-9f2
start_lookupd "$work/password.log" --database "${db/zuno@/zuno:$secret@}"
kill -TERM "$started_pid"
wait "$started_pid" || true
grep -q 'labels in "postgresql://zuno:\*\*\*@/postgres' "$work/password.log" ||
  fail "the start does not name the database without its password: $(cat "$work/password.log")"
# name|URI|what the line must still say
while IFS='|' read -r name uri says; do
  for command in "--listen 127.0.0.1:0" "labels migrate"; do
    # shellcheck disable=SC2086
    "$lookupd" $command --database "$uri" 2>"$work/refused.err" >/dev/null && fail "$name: $command took it"
    ! grep -q "$secret" "$work/refused.err" && grep -q "$says" "$work/refused.err" ||
      fail "$name ($command): $(cat "$work/refused.err")"
  done
done <<EOF
an unclosed IPv6 host|postgresql://zuno:$secret@[::1/postgres|postgresql://zuno:\*\*\*@\[::1
a bad escape in the password parameter|postgresql:///postgres?password=$secret%zz|percent-encoded
an unknown parameter|postgresql://zuno:$secret@/postgres?bogus=1|bogus
EOF
# Passwords not percent-encoded, each around a character a URI reserves, given to a server that
# refuses connections: no piece of the password reaches the line, which names the fault.
# name|URI|the password's pieces|what the line must still say
while IFS='|' read -r name uri pieces says; do
  for command in "--listen 127.0.0.1:0" "labels migrate"; do
    # shellcheck disable=SC2086
    timeout 10 "$lookupd" $command --database "$uri" 2>"$work/refused.err" >/dev/null && fail "$name: $command took it"
    for piece in $pieces; do
      ! grep -qF -- "$piece" "$work/refused.err" || fail "$name ($command): \"$piece\" shown: $(cat "$work/refused.err")"
    done
    grep -q -- "$says" "$work/refused.err" || fail "$name ($command): no \"$says\": $(cat "$work/refused.err")"
  done
done <<EOF
an @ in the password|postgresql://zuno:Qz7@Wk4@127.0.0.1:1/postgres|Qz7 Wk4|%40
a / in the password|postgresql://zuno:Qz7/Wk4@127.0.0.1:1/postgres|Qz7 Wk4|%2F
a % in the password|postgresql://zuno:Qz7%Wk4@127.0.0.1:1/postgres|Qz7 Wk4|%25
a # and a % at its end|postgresql://zuno:Qz7#Wk4%@127.0.0.1:1/postgres|Qz7 Wk4|%25
a # in the password|postgresql://zuno:Qz7#Wk4@127.0.0.1:1/postgres|Qz7 Wk4|failed: Connection refused
an & in the password parameter|postgresql://zuno@127.0.0.1:1/postgres?password=Qz7&Wk4|Qz7 Wk4|query parameter
a one-letter password|postgresql://zuno:a@127.0.0.1:1/postgres|:a@|failed: Connection refused
an IPv6 host|postgresql://zuno:Qz7Wk4@[::1]:1/postgres|Qz7 Wk4|"::1", port 1 failed
EOF

finish_checks
echo "labels on PostgreSQL: all checks passed"
