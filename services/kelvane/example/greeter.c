/* The example's binary service: a tiny HTTP/1.1 server on 127.0.0.1.
 *
 *   greeter PORT          (or the PORT environment variable when no argument is given)
 *
 *   GET /        200, the text of $GREETING (a default when unset) and a line break
 *   GET /health  200 "ok"
 *   other paths  404; other methods 405
 *
 * One connection at a time, one request per connection. A client that sends nothing for five
 * seconds is dropped, so a stalled peer cannot hold the program up; a peer that goes away
 * mid-answer costs nothing (no SIGPIPE). Ends on SIGTERM or SIGINT, as every program does by
 * default. Says where it listens on stdout once it does. */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static int parse_port(const char* text) {
    char* end = NULL;
    errno = 0;
    long port = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535) return -1;
    return (int)port;
}

static void answer(int conn, const char* status, const char* body) {
    char reply[1024];
    int n = snprintf(reply, sizeof reply,
                     "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                     status, strlen(body), body);
    if (n < 0 || (size_t)n >= sizeof reply) return;
    for (int sent = 0; sent < n;) {
        ssize_t w = send(conn, reply + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return; /* the client went away */
        sent += (int)w;
    }
}

/* Reads the request head; 0 when it did not arrive whole. */
static int read_head(int conn, char* buf, size_t size) {
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = recv(conn, buf + got, size - 1 - got, 0);
        if (n <= 0) return 0;
        got += (size_t)n;
        buf[got] = '\0';
        if (strstr(buf, "\r\n\r\n")) return 1;
    }
    return 0;
}

static void serve(int conn, const char* greeting) {
    char buf[4096];
    if (!read_head(conn, buf, sizeof buf)) {
        answer(conn, "400 Bad Request", "bad request\n");
        return;
    }
    char method[16], target[1024];
    if (sscanf(buf, "%15s %1023s", method, target) != 2) {
        answer(conn, "400 Bad Request", "bad request\n");
        return;
    }
    target[strcspn(target, "?#")] = '\0';
    if (strcmp(method, "GET") != 0) {
        answer(conn, "405 Method Not Allowed", "only GET is served\n");
    } else if (strcmp(target, "/") == 0) {
        answer(conn, "200 OK", greeting);
    } else if (strcmp(target, "/health") == 0) {
        answer(conn, "200 OK", "ok\n");
    } else {
        answer(conn, "404 Not Found", "not found\n");
    }
}

int main(int argc, char** argv) {
    const char* port_text = argc > 1 ? argv[1] : getenv("PORT");
    int port = port_text ? parse_port(port_text) : -1;
    if (argc > 2 || port < 0) {
        fprintf(stderr, "usage: greeter PORT (1-65535), or PORT in the environment\n");
        return 2;
    }
    const char* text = getenv("GREETING");
    char greeting[512];
    snprintf(greeting, sizeof greeting, "%s\n",
             text && *text ? text : "Hello from the Kelvane example");

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((unsigned short)port);
    int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "greeter: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("greeter listening on http://127.0.0.1:%d/\n", port);
    fflush(stdout);

    const struct timeval patience = {5, 0};
    for (;;) {
        int conn = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
        if (conn < 0) continue;
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        serve(conn, greeting);
        close(conn);
    }
}
