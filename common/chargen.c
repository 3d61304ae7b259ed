/*
 * chargen.c - the character-generator server on TCP port 19 (see chargen.h).
 *
 * One pass of the server: one lwip_select over the listening socket (read set) and
 * every connection (read and write sets), without a time-out; then, if the listener
 * is readable, the accept; then every connection from the newest to the oldest: a
 * readable one is read (what it sent is dropped, its end of stream closes it), a
 * writable one gets the rest of its current line. A connection that is closed ends the
 * pass; the next pass rebuilds the sets. The records are this task's own; nothing else
 * touches them.
 *
 * Every socket is non-blocking, so the task waits only in its select: a connection
 * whose peer does not read, or that lwIP has no memory for at the moment, is skipped
 * until lwIP reports it writable again, while the others are served and every
 * connection's incoming data is still read and dropped, which gives its buffers back to
 * lwIP. A write that lwIP takes only in part is finished in later passes before the
 * next line begins, so every connection's stream stays whole.
 *
 * Fatal reports name this source "../common/chargen" and fixed lines.
 */
#include "chargen.h"

#include <errno.h>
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
    CHARGEN_LINE_BYTES = CHARGEN_LINE_CHARS + 2,   /* with its line feed and return */
    CHARGEN_READS_PER_PASS = 32,
    CHARGEN_THREAD_PRIO = 254     /* above every kernel priority: the layer starts at 1 */
};

/* ---- Local records -------------------------------------------------------------------- */

/* One accepted connection. */
struct chargen_client {
    struct chargen_client *next;  /* the next older connection, null at the end */
    int sock;                     /* from lwip_accept */
    struct sockaddr peer_addr;    /* the peer's address, from lwip_accept */
    socklen_t peer_addr_len;
    char line_start;              /* first character of the current line */
    int line_sent;                /* bytes of the current line written so far */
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

/* True when a failed call on a non-blocking socket only found nothing to do now. */
static int chargen_would_block(void)
{
    return errno == EWOULDBLOCK || errno == EAGAIN;
}

/* Makes a socket non-blocking. @return 0, or -1 when lwIP refused */
static int chargen_nonblocking(int sock)
{
    return lwip_fcntl(sock, F_SETFL, O_NONBLOCK) == 0 ? 0 : -1;
}

/* Reads and drops what the peer sent. @return 0, or -1 when the connection was closed */
static int chargen_read_client(struct chargen_client *p)
{
    char buffer[CHARGEN_READ_BYTES];
    for (int k = 0; k < CHARGEN_READS_PER_PASS; ++k) {
        int n = lwip_read(p->sock, buffer, sizeof buffer);
        if (n < 0 && chargen_would_block()) {
            return 0;
        }
        if (n <= 0) {
            chargen_close_client(p);
            return -1;
        }
    }
    return 0;
}

/* Writes what lwIP takes of the current line; the whole line moves the start on.
   @return 0, or -1 when the connection was closed */
static int chargen_write_client(struct chargen_client *p)
{
    char line[CHARGEN_LINE_CHARS + 3];
    chargen_fill_line(line, p->line_start);
    strcat(line, "\n\r");
    int n = lwip_write(p->sock, line + p->line_sent, strlen(line) - (size_t)p->line_sent);
    if (n < 0) {
        if (chargen_would_block()) {
            return 0;
        }
        chargen_close_client(p);
        return -1;
    }
    p->line_sent += n;
    if (p->line_sent == CHARGEN_LINE_BYTES) {
        p->line_sent = 0;
        p->line_start = chargen_next(p->line_start);
    }
    return 0;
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
        if (chargen_nonblocking(p->sock) != 0) {
            /* A blocking connection could stall every other one: refused. */
            lwip_close(p->sock);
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
            if (chargen_write_client(p) == -1) {
                return;
            }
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
    /* The accept after a readable listener then cannot wait for a connection that its
       peer gave up in between. */
    chargen_nonblocking(listener);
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
