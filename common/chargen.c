/*
 * chargen.c - the character-generator server on TCP port 19 (see chargen.h).
 *
 * One pass of the server: one lwip_select over the listening socket (read set) and
 * every connection (read and write sets), without a time-out; then, if the listener
 * is readable, the accept; then every connection from the newest to the oldest: a
 * readable one is read (what it sent is dropped, its end of stream closes it), a
 * writable one gets its next line. A connection that is closed ends the pass; the next
 * pass rebuilds the sets. The records are this task's own; nothing else touches them.
 *
 * Fatal reports name this source "../common/chargen" and fixed lines.
 */
#include "chargen.h"

#include <stdlib.h>
#include <string.h>

#include "chargen_line.h"
#include "lwip/def.h"
#include "lwip/opt.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"

/* ---- Local constants ------------------------------------------------------------------ */

#define CHARGEN_SOURCE_NAME "../common/chargen"
#define CHARGEN_LINE_SOCKET 92
#define CHARGEN_LINE_BIND 99
#define CHARGEN_LINE_LISTEN 103

enum {
    CHARGEN_PORT = 19,
    CHARGEN_BACKLOG = 5,
    CHARGEN_READ_BYTES = 80,      /* read and dropped per readable connection and pass */
    CHARGEN_THREAD_PRIO = 254     /* above every kernel priority: the layer starts at 1 */
};

/* ---- Local records -------------------------------------------------------------------- */

/* One accepted connection. */
struct chargen_client {
    struct chargen_client *next;  /* the next older connection, null at the end */
    int sock;                     /* from lwip_accept */
    struct sockaddr peer_addr;    /* the peer's address, from lwip_accept */
    socklen_t peer_addr_len;
    char line_start;              /* first character of the next line */
};

/* ---- Local state ---------------------------------------------------------------------- */

static struct chargen_client *chargen_clients;   /* newest first */

/* ---- Local functions ------------------------------------------------------------------ */

/* Closes a connection and frees its record. */
static void chargen_close_client(struct chargen_client *p)
{
    lwip_close(p->sock);
    if (chargen_clients == p) {
        chargen_clients = p->next;
    } else {
        for (struct chargen_client *q = chargen_clients; q != NULL; q = q->next) {
            if (q->next == p) {
                q->next = p->next;
                break;
            }
        }
    }
    free(p);
}

/* Reads and drops what the peer sent. @return 0, or -1 when the connection was closed */
static int chargen_read_client(struct chargen_client *p)
{
    char buffer[CHARGEN_READ_BYTES];
    if (lwip_read(p->sock, buffer, sizeof buffer) > 0) {
        return 0;
    }
    chargen_close_client(p);
    return -1;
}

/* Accepts a pending connection; without memory for its record it is closed at once. */
static void chargen_accept(int listener)
{
    struct chargen_client *p = calloc(1, sizeof *p);
    if (p != NULL) {
        p->sock = lwip_accept(listener, &p->peer_addr, &p->peer_addr_len);
        if (p->sock < 0) {
            free(p);
            return;
        }
        p->next = chargen_clients;
        chargen_clients = p;
        p->line_start = CHARGEN_FIRST;
        return;
    }
    struct sockaddr scratch;
    socklen_t scratch_len = sizeof scratch;
    int sock = lwip_accept(listener, &scratch, &scratch_len);
    if (sock >= 0) {
        lwip_close(sock);
    }
}

/* Serves the connections of one pass; ends the pass at the first one that is closed. */
static void chargen_serve(fd_set *readset, fd_set *writeset)
{
    struct chargen_client *p = chargen_clients;
    while (p != NULL) {
        struct chargen_client *next = p->next;
        if (FD_ISSET(p->sock, readset)) {
            if (chargen_read_client(p) == -1) {
                return;
            }
        }
        if (FD_ISSET(p->sock, writeset)) {
            char line[CHARGEN_LINE_CHARS + 3];
            chargen_fill_line(line, p->line_start);
            strcat(line, "\n\r");
            if (lwip_write(p->sock, line, strlen(line)) < 0) {
                chargen_close_client(p);
                return;
            }
            p->line_start = chargen_next(p->line_start);
        }
        p = next;
    }
}

static void chargen_thread(void *arg)
{
    int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        sysarch_assert_fail("chargen_thread(): Socket create failed.", CHARGEN_LINE_SOCKET,
                            CHARGEN_SOURCE_NAME);
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(CHARGEN_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (lwip_bind(listener, (struct sockaddr *)&address, sizeof address) == -1) {
        sysarch_assert_fail("chargen_thread(): Socket bind failed.", CHARGEN_LINE_BIND,
                            CHARGEN_SOURCE_NAME);
    }
    if (lwip_listen(listener, CHARGEN_BACKLOG) == -1) {
        sysarch_assert_fail("chargen_thread(): Listen failed.", CHARGEN_LINE_LISTEN,
                            CHARGEN_SOURCE_NAME);
    }
    for (;;) {
        fd_set readset;
        fd_set writeset;
        FD_ZERO(&readset);
        FD_ZERO(&writeset);
        FD_SET(listener, &readset);
        int maxfd = listener + 1;
        for (struct chargen_client *p = chargen_clients; p != NULL; p = p->next) {
            FD_SET(p->sock, &readset);
            FD_SET(p->sock, &writeset);
            if (p->sock + 1 > maxfd) {
                maxfd = p->sock + 1;
            }
        }
        /* A failed select (negative) leaves the sets as they were given: nothing in them
           is known to be ready, so it starts the next pass like a result of 0. */
        if (lwip_select(maxfd, &readset, &writeset, NULL, NULL) <= 0) {
            continue;
        }
        if (FD_ISSET(listener, &readset)) {
            chargen_accept(listener);
        }
        chargen_serve(&readset, &writeset);
    }
}

/* ---- Exported functions ---------------------------------------------------------------- */

sys_thread_t chargen_start(void)
{
    return sys_thread_new("chargen", chargen_thread, NULL, 0, CHARGEN_THREAD_PRIO);
}
