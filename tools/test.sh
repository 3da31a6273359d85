#!/usr/bin/env bash
# Installs quenlith with its test tools, then runs the C++ unit tests and the
# Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh test

echo "== C++ unit tests"
.venv/bin/cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUENLITH_BUILD_PYTHON=OFF -DQUENLITH_BUILD_TESTS=ON >/dev/null
.venv/bin/cmake --build build/cpp-tests
.venv/bin/ctest --test-dir build/cpp-tests --output-on-failure

echo "== Python tests (SQLite, and PostgreSQL on a throwaway server)"
QUENLITH_TEST_POSTGRES_DIR="$(mktemp -d "${TMPDIR:-/tmp}/quenlith-pg.XXXXXX")"
trap 'bash tools/postgres.sh stop "$QUENLITH_TEST_POSTGRES_DIR"' EXIT
QUENLITH_TEST_POSTGRES_URL="$(bash tools/postgres.sh start "$QUENLITH_TEST_POSTGRES_DIR")"
export QUENLITH_TEST_POSTGRES_DIR QUENLITH_TEST_POSTGRES_URL
# The suite runs in two worker processes (each test has its own file or its
# own store on the server); the reliability group runs alone afterwards,
# since it restarts the shared server and measures under its own load (exit
# status 5: arguments such as -k chose none of its tests).
.venv/bin/pytest -n "${QUENLITH_TEST_WORKERS:-2}" tests --ignore=tests/reliability "$@"
.venv/bin/pytest tests/reliability "$@" || [ $? -eq 5 ]
