/* The floor for durable recording: one small INSERT per transaction, nothing
 * else, straight through SQLite's C interface. Built and run by
 * durable_rate.py:  commit_floor PATH JOURNAL_MODE EVENTS  -> events per second */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Seconds from the monotonic clock as a double, so a wall-clock change during the run cannot bend
   the measured rate. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    sqlite3* db = NULL;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    char pragma[64];
    snprintf(pragma, sizeof pragma, "PRAGMA journal_mode = %s", argv[2]);
    /* synchronous = FULL makes every COMMIT wait for its sync, which is the cost being measured;
       CREATE TABLE fails if PATH already holds a table t, so the run exits 1 on a reused file. */
    if (sqlite3_exec(db, pragma, 0, 0, 0) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous = FULL", 0, 0, 0) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)", 0, 0, 0) != SQLITE_OK) {
        return 1;
    }
    sqlite3_stmt* insert = NULL;
    if (sqlite3_prepare_v2(db, "INSERT INTO t (body) VALUES (?1)", -1, &insert, 0) != SQLITE_OK) return 1;
    const int events = atoi(argv[3]);
    const double started = now();
    for (int i = 0; i < events; ++i) {
        /* BEGIN IMMEDIATE takes the write lock at once, so each pass is one complete write
           transaction holding exactly one row. */
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", 0, 0, 0) != SQLITE_OK) return 1;
        sqlite3_bind_text(insert, 1, "an event of about the size an agent records", -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) return 1;
        /* Resetting lets the one prepared INSERT run again on the next pass without being prepared
           anew. */
        sqlite3_reset(insert);
        if (sqlite3_exec(db, "COMMIT", 0, 0, 0) != SQLITE_OK) return 1;
    }
    /* The rate over the whole loop, e.g. 1000 events in 2.5 s prints 400.0. */
    printf("%.1f\n", events / (now() - started));
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return 0;
}
