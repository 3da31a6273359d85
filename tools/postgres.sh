#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: its own data directory, reached
# only through a Unix socket in that directory (no TCP port), run as an
# unprivileged user because PostgreSQL refuses to run as root.
#   tools/postgres.sh start DIR     initialise and start; prints the URL
#   tools/postgres.sh restart DIR   stop and start again (same data)
#   tools/postgres.sh stop DIR      stop it and delete DIR
set -euo pipefail

command="${1:?usage: tools/postgres.sh start|restart|stop DIR}"
dir="${2:?usage: tools/postgres.sh start|restart|stop DIR}"
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
[ -x "$bin/pg_ctl" ] || { echo "PostgreSQL's server programs are not installed (apt-get install postgresql)" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# Durability is of no use to a server that is deleted after the tests; without
# it the suite spends its time on fsync. Benchmarks ask for a durable server
# (QUENLITH_PG_DURABLE=1), so that its commits cost what a real one's do.
options="-k $dir -c listen_addresses='' -c max_connections=300"
if [ "${QUENLITH_PG_DURABLE:-0}" != 1 ]; then
    options="$options -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
fi

start() {
    as_owner "$bin/pg_ctl" -D "$dir/data" -o "$options" -l "$dir/server.log" -w -t 60 start >/dev/null
}

case "$command" in
    start)
        [ "$(id -u)" -ne 0 ] || chown postgres "$dir"
        chmod 700 "$dir"
        as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >/dev/null
        start
        echo "postgresql:///postgres?host=$dir&user=postgres"
        ;;
    restart)
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
        start
        ;;
    stop)
        if [ -d "$dir/data" ]; then
            as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
        fi
        rm -rf "$dir"
        ;;
    *)
        echo "usage: tools/postgres.sh start|restart|stop DIR" >&2
        exit 2
        ;;
esac
