/* The Windows builds of libpq (with OpenSSL) and SQLite, used as the station
 * uses them, from a Windows program:
 *   windows_deps_probe pq CONNINFO     connects, says whether the connection
 *                                      is encrypted (client and server), queries
 *   windows_deps_probe sqlite PATH     writes a row to a database at PATH in
 *                                      write-ahead-log mode and reads it back
 * Arguments come from the wide command line as UTF-8, as SQLite expects. */
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static char* utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* out = malloc((size_t)size);
    if (out) WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
    return out;
}

static int probe_pq(const char* conninfo) {
    PGconn* conn = PQconnectdb(conninfo);
    if (PQstatus(conn) != CONNECTION_OK) {
        fprintf(stderr, "connect: %s", PQerrorMessage(conn));
        PQfinish(conn);
        return 1;
    }
    const char* protocol = PQsslAttribute(conn, "protocol");
    printf("client tls=%d protocol=%s\n", PQsslInUse(conn), protocol ? protocol : "none");
    /* The server's own word on this connection. */
    PGresult* result = PQexec(conn, "SELECT ssl::text, 6 * 7 FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    int status = 0;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
        printf("server ssl=%s answer=%s\n", PQgetvalue(result, 0, 0), PQgetvalue(result, 0, 1));
    } else {
        fprintf(stderr, "query: %s", PQresultErrorMessage(result));
        status = 1;
    }
    PQclear(result);
    PQfinish(conn);
    return status;
}

static int sqlite_fails(sqlite3* db, const char* what) {
    fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
}

static int probe_sqlite(const char* path) {
    sqlite3* db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK)
        return sqlite_fails(db, "open");
    sqlite3_stmt* statement = NULL;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement, NULL) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW)
        return sqlite_fails(db, "journal mode");
    printf("journal=%s\n", (const char*)sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    if (sqlite3_exec(db, "CREATE TABLE device(serial TEXT); INSERT INTO device VALUES ('0102030405060708')", NULL,
                     NULL, NULL) != SQLITE_OK)
        return sqlite_fails(db, "write");
    sqlite3_close(db);

    db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) return sqlite_fails(db, "reopen");
    if (sqlite3_prepare_v2(db, "SELECT serial FROM device", -1, &statement, NULL) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW)
        return sqlite_fails(db, "read");
    printf("row=%s\n", (const char*)sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: windows_deps_probe pq CONNINFO | sqlite PATH\n");
        return 2;
    }
    const char* mode = utf8(argv[1]);
    const char* argument = utf8(argv[2]);
    if (!mode || !argument) return 1;
    if (strcmp(mode, "pq") == 0) return probe_pq(argument);
    if (strcmp(mode, "sqlite") == 0) return probe_sqlite(argument);
    fprintf(stderr, "unknown probe '%s'\n", mode);
    return 2;
}
