// SPDX-License-Identifier: BSD-2-Clause
/* libsrtp2 peer of the interop checks: a UDP relay that unprotects (or protects) every RTP and
 * RTCP datagram it gets and forwards the result, so that quorix's SRTP is read, or quorix reads
 * SRTP, made by an independent implementation.
 *
 *   srtp_relay --mode protect|unprotect --profile P --key HEX --listen PORT --forward PORT
 *              [--count FILE] [--idle-ms N] [--max-ms N]
 *
 * P: aes128-null (AES_CM_128_NULL_AUTH), aes128-sha1-80, aes192-sha1-80, aes256-sha1-80,
 * null-sha1-80 (NULL_CIPHER_HMAC_SHA1_80), aes128-gcm, aes256-gcm (AEAD_AES_*_GCM, RFC 7714).
 * HEX is the master key followed by the master salt (14 bytes, 12 for AES-GCM). RTP arrives on PORT and goes to
 * 127.0.0.1:FORWARD, RTCP on PORT + 1 to FORWARD + 1. The counts of handled and refused datagrams
 * are written to FILE ("rtp_ok rtp_bad rtcp_ok rtcp_bad") when the relay ends: after N ms
 * without traffic (default 2000) or N ms in total (default 30000). */

#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Moves datagrams between loopback UDP ports and passes each through one libsrtp session on the
// way. main reads the options, builds the policy from profile and key, creates the session, binds
// the two sockets and then loops on poll until a time limit ends it. RTP and RTCP share the
// session and the buffer, and index 0 or 1 picks the socket, the counters and the port offset.
// Set-up errors end in die with status 2, while a datagram libsrtp refuses is only counted and the
// relay still exits with 0.
static void die(const char *why)
{
    fprintf(stderr, "srtp_relay: %s\n", why);
    exit(2);
}

static int bound_socket(int port)
{
    struct sockaddr_in a;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 8 MiB so that a burst can wait in the kernel while the single-threaded loop is busy
    // with one datagram. The kernel may grant less, which is not treated as an error.
    int size = 8 * 1024 * 1024;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
        die("cannot bind");
    return fd;
}

// Turns pairs of hex digits into bytes and stops at the end of the text or after max bytes, so out
// is never overrun: "0aff" stores 0x0a and 0xff and returns 2. Text that sscanf cannot read as hex
// ends the program.
static size_t parse_hex(const char *hex, unsigned char *out, size_t max)
{
    size_t n = 0;
    while (hex[0] && hex[1] && n < max) {
        unsigned v;
        if (sscanf(hex, "%2x", &v) != 1)
            die("bad --key");
        out[n++] = (unsigned char)v;
        hex += 2;
    }
    return n;
}

// Fills only the RTP and RTCP crypto policies; main sets the SSRC type, key and replay window
// afterwards.
static void set_profile(const char *profile, srtp_policy_t *p)
{
    if (!strcmp(profile, "aes128-null")) {
        srtp_crypto_policy_set_aes_cm_128_null_auth(&p->rtp);
        // SRTCP requires authentication even where SRTP goes without a tag, so only the RTP side
        // of this profile uses null authentication.
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtcp);
    } else if (!strcmp(profile, "aes128-sha1-80")) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtcp);
    } else if (!strcmp(profile, "null-sha1-80")) {
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&p->rtcp);
    } else if (!strcmp(profile, "aes192-sha1-80")) {
        srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(&p->rtcp);
    } else if (!strcmp(profile, "aes256-sha1-80")) {
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p->rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p->rtcp);
    } else if (!strcmp(profile, "aes128-gcm")) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtcp);
    } else if (!strcmp(profile, "aes256-gcm")) {
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&p->rtp);
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&p->rtcp);
    } else {
        die("unknown --profile");
    }
}

// Monotonic, so a change of the wall clock can neither cut the relay short nor prolong it. The
// cast comes before the multiplication to keep the arithmetic in 64 bits: 12 s and 345678901 ns
// give 12345.
static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char **argv)
{
    const char *mode = NULL, *profile = NULL, *key_hex = NULL, *count_path = NULL;
    int listen_port = 0, forward_port = 0, idle_ms = 2000, max_ms = 30000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--mode"))
            mode = argv[i + 1];
        else if (!strcmp(argv[i], "--profile"))
            profile = argv[i + 1];
        else if (!strcmp(argv[i], "--key"))
            key_hex = argv[i + 1];
        else if (!strcmp(argv[i], "--listen"))
            listen_port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--forward"))
            forward_port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--count"))
            count_path = argv[i + 1];
        else if (!strcmp(argv[i], "--idle-ms"))
            idle_ms = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--max-ms"))
            max_ms = atoi(argv[i + 1]);
        else
            die("unknown option");
    }
    // A port of 0 counts as missing, which also catches text without a leading number, since atoi
    // turns that into 0.
    if (!mode || !profile || !key_hex || !listen_port || !forward_port)
        die("--mode, --profile, --key, --listen and --forward are required");
    int protect = !strcmp(mode, "protect");

    // Room for the longest key and salt among the profiles: 32 bytes of AES-256 key plus 14 bytes
    // of salt.
    unsigned char key[46];
    parse_hex(key_hex, key, sizeof(key));
    srtp_policy_t policy;
    // The zeroes also leave the policy's next pointer null, which ends libsrtp's policy list after
    // this one entry.
    memset(&policy, 0, sizeof(policy));
    set_profile(profile, &policy);
    // The wildcard types accept whatever SSRC the sender chose. The direction has to agree with
    // the calls in the loop, outbound for protect and inbound for unprotect.
    policy.ssrc.type = protect ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key;
    // Replay window in packets: one that arrives late but within 1024 of the highest index seen
    // can still be accepted, so reordering is not mistaken for replay.
    policy.window_size = 1024;
    srtp_t session;
    // srtp_init has to succeed before a session can be created, and the short circuit keeps that
    // order.
    if (srtp_init() != srtp_err_status_ok || srtp_create(&session, &policy) != srtp_err_status_ok)
        die("libsrtp set-up failed");

    int fds[2] = {bound_socket(listen_port), bound_socket(listen_port + 1)};
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    long ok[2] = {0, 0}, bad[2] = {0, 0};
    // Starting last at the same moment as start makes the idle limit hold from the beginning, so a
    // relay that gets nothing at all ends after idle_ms.
    long long start = now_ms(), last = start;
    // libsrtp works in place and protecting appends a trailer, so the buffer is larger than the
    // 65536 bytes recv may fill.
    static unsigned char buf[65536 + SRTP_MAX_TRAILER_LEN];
    fprintf(stderr, "srtp_relay: %s %s on %d, forwarding to %d\n", mode, profile, listen_port, forward_port);
    while (now_ms() - start < max_ms && now_ms() - last < idle_ms) {
        struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // The 50 ms timeout brings the loop back to its two time limits even when no datagram
        // comes, so it ends at most about that much late.
        if (poll(p, 2, 50) <= 0)
            continue;
        for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & POLLIN))
                continue;
            ssize_t n = recv(fds[k], buf, 65536, 0);
            if (n <= 0)
                continue;
            // Set before the verdict of libsrtp, so refused datagrams count as traffic too and
            // keep the relay alive.
            last = now_ms();
            // Goes in as the received size and comes back as the size after the trailer was added
            // or removed; sendto below must use this one, not n.
            int len = (int)n;
            srtp_err_status_t st;
            if (k == 0)
                st = protect ? srtp_protect(session, buf, &len) : srtp_unprotect(session, buf, &len);
            else
                st = protect ? srtp_protect_rtcp(session, buf, &len) : srtp_unprotect_rtcp(session, buf, &len);
            if (st != srtp_err_status_ok) {
                // The increment sits in the condition, so every refusal is counted but only the
                // first five of each kind are printed.
                if (bad[k]++ < 5)
                    fprintf(stderr, "srtp_relay: %s datagram of %zd bytes refused (libsrtp status %d)\n",
                            k ? "RTCP" : "RTP", n, (int)st);
                continue;
            }
            ++ok[k];
            struct sockaddr_in to;
            memset(&to, 0, sizeof(to));
            to.sin_family = AF_INET;
            // Adds k so that RTP goes to the forward port and RTCP to the one above it.
            to.sin_port = htons((uint16_t)(forward_port + k));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(out, buf, (size_t)len, 0, (struct sockaddr *)&to, sizeof(to));
        }
    }
    fprintf(stderr, "srtp_relay: RTP %ld ok %ld refused, RTCP %ld ok %ld refused\n", ok[0], bad[0], ok[1], bad[1]);
    if (count_path) {
        FILE *f = fopen(count_path, "w");
        if (f) {
            fprintf(f, "%ld %ld %ld %ld\n", ok[0], bad[0], ok[1], bad[1]);
            fclose(f);
        }
    }
    srtp_dealloc(session);
    return 0;
}
