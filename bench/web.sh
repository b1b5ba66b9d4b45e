#!/usr/bin/env bash
# The web view against a big index: an index of 1,000,000 calls (made with
# SQL, no call files), callhaven-web on 127.0.0.1, and the time of each kind
# of search the list page and the API make (median of 5 requests, curl's
# total time); then the page of one call with 2,000 SIP messages, recorded by
# callhaven from a capture that bench/web_ladder_capture.py writes.
#   bench/web.sh [BUILD_DIR] [CALLS]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
calls=${2:-1000000}
web=$build/callhaven-web
for tool in sqlite3 curl python3; do
    command -v "$tool" >/dev/null || { echo "bench/web.sh needs $tool" >&2; exit 1; }
done
[ -x "$web" ] || { echo "no $web: build first (scripts/build.sh)" >&2; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
spool=$work/spool
mkdir -p "$spool"

# The schema as callhaven --index creates it.
sed -n '/^inline const char index_schema\[\] = R"sql(/,/^)sql";/p' "$top/tests/web/web_fixture.h" |
    sed '1d;$d' > "$work/schema.sql"
start=$(date +%s.%N)
sqlite3 "$spool/calls.sqlite" <<SQL >/dev/null
.read $work/schema.sql
INSERT INTO meta VALUES('schema_version','1'),('program','callhaven'),('spool_dir','$spool');
-- 30 days of calls from 2026-11-24, one every 2.6 s; numbers of 11 digits;
-- 3 % with a poor MOS, 2 % with loss over 1 %, 1 % one-way; 10 % busy, 5 % cancelled.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $calls)
INSERT INTO calls(file, call_id, from_number, to_number, first_time, last_time, duration,
                  final_status, end_reason, sip_messages, media_packets, media_bytes,
                  worst_mos, max_loss, one_way)
SELECT printf('x/%d.pcap', i), printf('%d@bench', i),
       printf('49%09d', abs(random()) % 1000000000), printf('49%09d', abs(random()) % 1000000000),
       1795478400000000 + i * 2592000, 1795478400000000 + i * 2592000 + 60000000, 60,
       CASE WHEN i % 20 = 7 THEN 487 WHEN i % 10 = 3 THEN 486 ELSE 200 END, 'bye', 7, 6000, 1200000,
       CASE WHEN i % 33 = 5 THEN 2.9 ELSE 4.3 END, CASE WHEN i % 50 = 9 THEN 2.5 ELSE 0.1 END,
       CASE WHEN i % 100 = 11 THEN 1 ELSE 0 END
FROM n;
SQL
made=$(date +%s.%N)
number=$(sqlite3 "$spool/calls.sqlite" "SELECT from_number FROM calls WHERE id = $((calls / 2))")

"$web" -d "$spool" --listen 127.0.0.1:0 > "$work/web.out" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '/$' "$work/web.out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/web.out")
[ -n "$port" ] || { cat "$work/web.out"; exit 1; }

median_ms() {
    local url=$1 times=()
    for _ in 1 2 3 4 5; do
        times+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port$url")")
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}'
}
status_of() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1"; }

echo "machine: $(nproc) CPUs; $(date -u +%Y-%m-%d)"
printf 'index: %d calls, made in %.1f s, %s\n' "$calls" "$(awk "BEGIN{print $made - $start}")" \
    "$(du -h "$spool/calls.sqlite" | cut -f1)"
printf '%-44s %10s %8s\n' "search" "median ms" "status"
while IFS='|' read -r name url; do
    printf '%-44s %10s %8s\n' "$name" "$(median_ms "$url")" "$(status_of "$url")"
done <<EOF2
list page, newest 50|/
list page 100 (offset 4950)|/?page=100
API, newest 50|/api/calls
number prefix 4912|/?number=4912
number prefix 491234567|/?number=491234567
number exact $number|/?number=$number%24
from prefix 4999|/?from=4999
to prefix 4900|/?to=4900
one hour (2026-12-01 10:00 to 11:00)|/?since=1796119200&until=1796122800
poor only|/?poor=1
poor only, one hour|/?poor=1&since=1796119200&until=1796122800
status 487|/?status=487
number prefix 4912, poor, one day|/?number=4912&poor=1&since=1796083200&until=1796169600
number prefix 000 (none)|/?number=000
status 603 (none: every row walked)|/?status=603
one call's page (no file)|/call/$((calls / 3))
EOF2

# A call of 2,000 SIP messages, recorded by callhaven and indexed by hand.
python3 "$top/bench/web_ladder_capture.py" 2000 "$work/ladder.pcap"
"$build/callhaven" -f -r "$work/ladder.pcap" -d "$spool" > /dev/null
file=$(cd "$spool" && find . -name '*.pcap' | sed 's|^\./||' | head -n 1)
id=$(sqlite3 "$spool/calls.sqlite" "INSERT INTO calls(file, call_id, from_number, to_number,
      first_time, last_time, duration, end_reason, sip_messages, media_packets, media_bytes)
      VALUES('$file', 'ladder', '1001', '2002', 1, 2, 1, 'bye', 2000, 0, 0); SELECT last_insert_rowid();")
arrows=$(curl -s "http://127.0.0.1:$port/call/$id" | grep -o '<g class="arrow ' | wc -l)
printf '%-44s %10s %8s\n' "call page, 2000-message ladder ($arrows arrows)" "$(median_ms "/call/$id")" \
    "$(status_of "/call/$id")"
