#!/usr/bin/env bash
# Throw-away PostgreSQL and MariaDB servers on 127.0.0.1 for the test suite.
#
#   scripts/services.sh start   start both (if not running), print the URLs as
#                               `export VAR=... VAR=...` (eval-able)
#   scripts/services.sh stop    stop both and remove their data folders
#   scripts/services.sh env     print the URLs of the running servers
#
# Installs nothing: the Debian packages postgresql and mariadb-server must be
# present. Meant to run as root on a scratch machine; the servers run as the
# postgres user (PostgreSQL refuses root) and as root (MariaDB's --user=root).
#
# Environment (all optional):
#   VONTA_SERVICES_DIR   data folder root       (default /tmp/vonta-services)
#   VONTA_PG_PORT        PostgreSQL port        (default 25432)
#   VONTA_MY_PORT        MariaDB port           (default 23306)
#   VONTA_DB_NAME        test database name     (default vonta_test)
#   VONTA_DB_USER        test user              (default vonta)
#   VONTA_DB_PASSWORD    test user's password   (default: random, kept in the data folder)
#
# The printed URLs percent-encode the password.
set -euo pipefail

base=${VONTA_SERVICES_DIR:-/tmp/vonta-services}
pg_port=${VONTA_PG_PORT:-25432}
my_port=${VONTA_MY_PORT:-23306}
db_name=${VONTA_DB_NAME:-vonta_test}
db_user=${VONTA_DB_USER:-vonta}
pg_dir=$base/pg
my_dir=$base/my

log() { echo "services: $*" >&2; }
die() { log "$*"; exit 1; }

# Identifiers go into SQL text unquoted-able only if they are plain words.
[[ $db_name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "VONTA_DB_NAME must be a plain identifier"
[[ $db_user =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "VONTA_DB_USER must be a plain identifier"

password() {
    # One password per data-folder root, made once, readable by root only.
    local f=$base/password
    if [ -n "${VONTA_DB_PASSWORD:-}" ]; then
        printf '%s' "$VONTA_DB_PASSWORD"
        return
    fi
    mkdir -p "$base"
    if [ ! -s "$f" ]; then
        # Random, with characters that URLs must percent-encode, so the
        # suite proves that such credentials get through.
        (umask 077; printf '%s' "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')p@ss:w/rd%" > "$f")
    fi
    cat "$f"
}

sql_literal() { printf "'%s'" "${1//\'/\'\'}"; }

urlencode() {  # percent-encodes everything but RFC 3986's unreserved characters
    local s=$1 out='' c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
            [A-Za-z0-9._~-]) out+=$c ;;
            *) out+=$(printf '%%%02X' "'$c") ;;
        esac
    done
    printf '%s' "$out"
}

pg_bin() {
    local tool=$1 d
    for d in /usr/lib/postgresql/*/bin; do
        [ -x "$d/$tool" ] && { echo "$d/$tool"; return; }
    done
    command -v "$tool" || die "PostgreSQL's $tool not found (apt-get install postgresql)"
}

my_bin() {
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 && { command -v "$t"; return; }
        [ -x "/usr/sbin/$t" ] && { echo "/usr/sbin/$t"; return; }
    done
    die "MariaDB's $1 not found (apt-get install mariadb-server)"
}

as_postgres() {
    if [ "$(id -u)" = 0 ]; then
        # runuser keeps no root-owned working folder the server cannot read
        (cd / && runuser -u postgres -- "$@")
    else
        "$@"
    fi
}

wait_for() {  # wait_for DESCRIPTION COMMAND... : up to 60 s
    local what=$1 i
    shift
    for ((i = 0; i < 600; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    die "$what did not come up in 60 s"
}

# ------------------------------------------------------------------ PostgreSQL

pg_running() { as_postgres "$(pg_bin pg_ctl)" -D "$pg_dir/data" status >/dev/null 2>&1; }

pg_psql() {
    as_postgres "$(pg_bin psql)" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres "$@"
}

pg_start() {
    id postgres >/dev/null 2>&1 || die "no postgres user (apt-get install postgresql)"
    mkdir -p "$pg_dir"
    chown postgres: "$pg_dir"
    if [ ! -s "$pg_dir/data/PG_VERSION" ]; then
        rm -rf "$pg_dir/data"
        as_postgres "$(pg_bin initdb)" -D "$pg_dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
            >"$pg_dir/initdb.log" 2>&1 || { cat "$pg_dir/initdb.log" >&2; die "initdb failed"; }
        # Only the superuser connects without a password, and only from
        # this machine; the test user must log in with its password.
        cat >"$pg_dir/data/pg_hba.conf" <<EOF
local all postgres trust
host  all postgres 127.0.0.1/32 trust
host  all all      127.0.0.1/32 scram-sha-256
EOF
        chown postgres: "$pg_dir/data/pg_hba.conf"
    fi
    if ! pg_running; then
        log "starting PostgreSQL on 127.0.0.1:$pg_port"
        as_postgres "$(pg_bin pg_ctl)" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_dir -c fsync=off -c full_page_writes=off" \
            start >/dev/null || { tail -20 "$pg_dir/server.log" >&2; die "PostgreSQL did not start"; }
    fi
    wait_for PostgreSQL pg_psql -c 'select 1'
    local pw
    pw=$(sql_literal "$(password)")
    pg_psql <<EOF
SELECT 'CREATE ROLE $db_user LOGIN' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$db_user')\gexec
ALTER ROLE $db_user LOGIN CREATEDB PASSWORD $pw;
SELECT 'CREATE DATABASE $db_name OWNER $db_user' WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$db_name')\gexec
EOF
}

pg_stop() {
    if [ -d "$pg_dir/data" ] && pg_running; then
        log "stopping PostgreSQL"
        as_postgres "$(pg_bin pg_ctl)" -D "$pg_dir/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$pg_dir"
}

# --------------------------------------------------------------------- MariaDB

my_client() {
    "$(my_bin mariadb mysql)" --no-defaults --protocol=socket --socket="$my_dir/mysqld.sock" -uroot "$@"
}

my_running() { my_client -e 'select 1' >/dev/null 2>&1; }

my_start() {
    mkdir -p "$my_dir"
    if [ ! -d "$my_dir/data/mysql" ]; then
        rm -rf "$my_dir/data"
        "$(my_bin mariadb-install-db mysql_install_db)" --no-defaults --user=root --datadir="$my_dir/data" \
            --auth-root-authentication-method=socket --skip-test-db >"$my_dir/install.log" 2>&1 \
            || { cat "$my_dir/install.log" >&2; die "mariadb-install-db failed"; }
    fi
    if ! my_running; then
        log "starting MariaDB on 127.0.0.1:$my_port"
        # setsid: the server must not die with the shell that started it
        setsid "$(my_bin mariadbd mysqld)" --no-defaults --user=root --datadir="$my_dir/data" \
            --port="$my_port" --bind-address=127.0.0.1 --socket="$my_dir/mysqld.sock" \
            --pid-file="$my_dir/mysqld.pid" --log-error="$my_dir/server.log" \
            --skip-name-resolve --innodb-flush-log-at-trx-commit=0 --character-set-server=utf8mb4 \
            --collation-server=utf8mb4_unicode_ci </dev/null >/dev/null 2>&1 &
        wait_for MariaDB my_running || { tail -20 "$my_dir/server.log" >&2; exit 1; }
    fi
    local pw
    pw=$(sql_literal "$(password)")
    my_client <<EOF
SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');
CREATE DATABASE IF NOT EXISTS \`$db_name\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY $pw;
CREATE USER IF NOT EXISTS '$db_user'@'localhost' IDENTIFIED BY $pw;
ALTER USER '$db_user'@'127.0.0.1' IDENTIFIED BY $pw;
ALTER USER '$db_user'@'localhost' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'localhost';
GRANT ALL PRIVILEGES ON \`${db_name}\_%\`.* TO '$db_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`${db_name}\_%\`.* TO '$db_user'@'localhost';
FLUSH PRIVILEGES;
EOF
}

my_stop() {
    local pid='' i
    [ -s "$my_dir/mysqld.pid" ] && pid=$(cat "$my_dir/mysqld.pid")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        log "stopping MariaDB"
        my_client -e 'SHUTDOWN' >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
        for ((i = 0; i < 300; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    fi
    rm -rf "$my_dir"
}

# ------------------------------------------------------------------------ main

print_env() {
    local pw
    pw=$(urlencode "$(password)")
    echo "export VONTA_TEST_POSTGRES_URL=postgresql+psycopg2://$db_user:$pw@127.0.0.1:$pg_port/$db_name" \
         "VONTA_TEST_MYSQL_URL=mysql+pymysql://$db_user:$pw@127.0.0.1:$my_port/$db_name"
}

case ${1:-} in
    start)
        pg_start
        my_start
        print_env
        ;;
    stop)
        pg_stop
        my_stop
        rm -f "$base/password"
        rmdir "$base" 2>/dev/null || true
        ;;
    env)
        [ -s "$base/password" ] || [ -n "${VONTA_DB_PASSWORD:-}" ] || die "not started (scripts/services.sh start)"
        print_env
        ;;
    *)
        echo "usage: $0 start|stop|env" >&2
        exit 2
        ;;
esac
