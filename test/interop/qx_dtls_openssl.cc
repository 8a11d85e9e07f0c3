// SPDX-License-Identifier: BSD-2-Clause
// DTLS-SRTP keys against the openssl command: runs the DTLS endpoint on a loopback UDP socket
// against `openssl s_server` or `s_client -dtls1_2 -use_srtp <profile> -keymatexport
// EXTRACTOR-dtls_srtp`, and compares the keying material the command prints with the keys the
// endpoint exported. The openssl side uses an RSA certificate. Key bytes are never printed.
//
//   qx_dtls_openssl <openssl> client|server <profile> [expect-no-profile | renegotiate]
// Exit 0: keys match (or, with expect-no-profile, the endpoint refused; with renegotiate, the command's
// renegotiation was refused and the endpoint kept its keys); 1: failure; 77: skipped.

#include "crypto.hh"
#include "dtls/certificate.hh"
#include "dtls/endpoint.hh"
#include "util/dtls_udp.hh"

#include <openssl/pem.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = quorix::dtls_endpoint::clock;

// Runs one DTLS handshake between the library's endpoint and an openssl process, then checks that
// both derived the same SRTP keying material. main creates a throwaway certificate, starts the
// command in the opposite role with its input and output on pipes, and drives the endpoint over a
// loopback socket. The key line is scraped from the command's output and compared as upper-case
// hex with the endpoint's export laid out in the same order. This struct holds the process and our
// pipe ends; a pid that is not positive means that it never started, and stop() ends it and reaps
// it.
struct child {
    pid_t pid = -1;
    int in = -1;  // kept open: the command quits at end of input
    int out = -1; // its stdout and stderr
};

// Starts a command with its input and both output streams on pipes. A failed pipe or fork leaves
// pid at -1, which callers test for. A failed exec shows up later, as exit status 127.
child spawn(const std::vector<std::string> &args)
{
    int in[2], out[2];
    child c;
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(in[1]);
        ::close(out[0]);
        // The pointers borrow the strings in args, which stay untouched until execvp replaces the
        // process. The list must end in a null pointer.
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Ends the command and waits until it is gone, so that no zombie remains; the wait has no time
// limit of its own.
void stop(child &c)
{
    if (c.pid > 0) {
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
    }
    ::close(c.in);
    ::close(c.out);
    c.pid = -1;
}

// For commands that finish by themselves. Closing their input at once gives them end of file, and
// only exit status 0 counts as success, so a program that could not be executed is a failure too.
bool run_to_end(const std::vector<std::string> &args)
{
    child c = spawn(args);
    if (c.pid <= 0)
        return false;
    ::close(c.in);
    char buf[512];
    // The output is discarded but must be read: a command facing a full pipe would block, and the
    // waitpid below with it.
    while (::read(c.out, buf, sizeof(buf)) > 0) {
    }
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The hex after "Keying material: " in the command's output, upper case; empty at the deadline.
std::string keying_material(int fd, std::chrono::seconds within)
{
    const auto deadline = clock_type::now() + within;
    std::string text;
    const std::string marker = "Keying material: ";
    char buf[1024];
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check the deadline while the command is
        // silent.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        const size_t at = text.find(marker);
        // A read may end in the middle of the line, so the key counts as complete only once a
        // newline follows the marker. Until then the text keeps growing and is searched again.
        const size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            // The marker has 17 characters: with it at 0 and the newline at 137, this takes the
            // 120 digits of 60 bytes.
            std::string hex = text.substr(at + marker.size(), end - at - marker.size());
            while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back())))
                hex.pop_back();
            // hex_of writes capitals, and the two strings are compared character by character.
            for (char &ch : hex)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // The collected text contains the keys, so it is overwritten before it is freed. The
            // returned copy is for the caller to wipe.
            quorix::crypto::cleanse(&text[0], text.size());
            return hex;
        }
    }
    return {};
}

// Hands received records to the endpoint and collects the command's output for a while.
std::string pump(quorix_bench::udp_link &link, quorix::dtls_endpoint &endpoint, int out, std::chrono::milliseconds span)
{
    // Runs for the whole span even if the awaited text comes early, so the endpoint keeps handling
    // records throughout.
    const auto end = clock_type::now() + span;
    std::string text;
    uint8_t buf[2048];
    while (clock_type::now() < end) {
        pollfd p[2] = {{link.fd(), POLLIN, 0}, {out, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0)
            continue;
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::recv(link.fd(), buf, sizeof(buf), 0);
            if (n > 0)
                (void)endpoint.receive(buf, static_cast<size_t>(n), nullptr, clock_type::now());
        }
        if (p[1].revents & POLLIN) {
            const ssize_t n = ::read(out, buf, sizeof(buf));
            if (n > 0)
                text.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
    }
    return text;
}

std::string hex_of(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xA7 becomes "A7".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// client_write_key | server_write_key | client_write_salt | server_write_salt, from our side's view.
std::string exported_layout(const quorix::srtp_key_pair &k, bool we_are_client)
{
    // What a client sends with is the client write key, so as the server our receive key takes
    // that place. The salts follow the same rule.
    const uint8_t *ck = we_are_client ? k.send_key : k.receive_key;
    const uint8_t *sk = we_are_client ? k.receive_key : k.send_key;
    const uint8_t *cs = we_are_client ? k.send_salt : k.receive_salt;
    const uint8_t *ss = we_are_client ? k.receive_salt : k.send_salt;
    return hex_of(ck, k.key_len) + hex_of(sk, k.key_len) + hex_of(cs, k.salt_len) + hex_of(ss, k.salt_len);
}

// Bytes the command must export: a key and a salt for each direction. That is 2 * (16 + 12) = 56
// for AES-128-GCM, 2 * (32 + 12) = 88 for AES-256-GCM, and 2 * (16 + 14) = 60 for AES-128 counter
// mode, which is also the answer for other names.
size_t material_length(const std::string &profile)
{
    if (profile == "SRTP_AEAD_AES_128_GCM")
        return 56;
    if (profile == "SRTP_AEAD_AES_256_GCM")
        return 88;
    return 60;
}

// The text form of the certificate's digest, as the endpoint's configuration takes it; empty if no
// digest could be made.
std::string file_fingerprint(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    uint8_t digest[quorix::DTLS_FINGERPRINT_SIZE];
    const bool ok = quorix::certificate_digest(cert, digest);
    X509_free(cert);
    return ok ? quorix::fingerprint_text(digest) : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 1;
    const std::string openssl = argv[1];
    const bool we_are_client = std::string(argv[2]) == "client";
    const std::string profile = argv[3];
    const std::string mode = argc > 4 ? argv[4] : "";
    const bool expect_no_profile = mode == "expect-no-profile";
    ::signal(SIGPIPE, SIG_IGN);

    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir_template[] = "/tmp/qx_dtls_XXXXXX";
    if (!::mkdtemp(dir_template))
        return 1;
    const std::string dir = dir_template;
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    // Doubles as the check that the command is usable: if it fails, the test is skipped rather
    // than failed.
    if (!run_to_end({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
                     "/CN=openssl-peer", "-days", "1"})) {
        std::fprintf(stderr, "cannot run %s req: skipped\n", openssl.c_str());
        return 77;
    }

    quorix::dtls_config cfg;
    cfg.role = we_are_client ? quorix::dtls_role::client : quorix::dtls_role::server;
    // The certificate is self-signed, so the endpoint knows its peer by this fingerprint. It has
    // to be read after the command has written the file.
    cfg.peer_fingerprint = file_fingerprint(cert);
    // For expect-no-profile, the profile on the command line must be one that is not listed here.
    cfg.profiles = {quorix::srtp_profile::aes128_cm_sha1_80, quorix::srtp_profile::aead_aes_128_gcm,
                    quorix::srtp_profile::aead_aes_256_gcm};
    // Shorter than the 15 seconds given to run_handshakes below.
    cfg.timeout = std::chrono::seconds(10);

    quorix_bench::udp_link link;
    const std::vector<std::string> srtp = {"-dtls1_2",
                                           "-use_srtp",
                                           profile,
                                           "-keymatexport",
                                           "EXTRACTOR-dtls_srtp",
                                           "-keymatexportlen",
                                           std::to_string(material_length(profile))};
    const std::vector<std::string> identity = {"-cert", cert, "-key", key};
    std::vector<std::string> args = {openssl};
    sockaddr_in peer{};
    if (we_are_client) {
        uint16_t port = 0;
        {
            quorix_bench::udp_link probe; // a free port, released for s_server to bind
            port = probe.port();
        }
        // With -verify, s_server also asks the client for a certificate.
        args.insert(args.end(), {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-verify", "1"});
        peer = quorix_bench::udp_link::loopback(port);
    } else {
        args.insert(args.end(), {"s_client", "-connect", "127.0.0.1:" + std::to_string(link.port())});
    }
    args.insert(args.end(), identity.begin(), identity.end());
    args.insert(args.end(), srtp.begin(), srtp.end());
    child peer_process = spawn(args);
    if (peer_process.pid <= 0 || !link.ok())
        return 1;

    // As the server the peer's port is learnt from its first datagram.
    std::vector<uint8_t> first(2048);
    ssize_t first_size = 0;
    // The endpoint takes the peer's address when it is constructed, and s_client picks its own
    // port, so the first datagram is received here by hand and kept for later.
    if (!we_are_client) {
        pollfd p{link.fd(), POLLIN, 0};
        socklen_t len = sizeof(peer);
        if (::poll(&p, 1, 10000) == 1)
            first_size =
                ::recvfrom(link.fd(), first.data(), first.size(), 0, reinterpret_cast<sockaddr *>(&peer), &len);
        if (first_size <= 0) {
            std::fprintf(stderr, "no ClientHello from openssl s_client\n");
            stop(peer_process);
            return 1;
        }
    }
    quorix::dtls_endpoint endpoint(link, peer, sockaddr_in6{});
    if (endpoint.start(cfg, clock_type::now()) != RTP_OK) {
        stop(peer_process);
        return 1;
    }
    // The datagram was taken off the socket above, so the endpoint would not see it otherwise. It
    // can be handed over only after start().
    if (first_size > 0)
        (void)endpoint.receive(first.data(), static_cast<size_t>(first_size), nullptr, clock_type::now());
    const bool done = quorix_bench::run_handshakes({{&link, &endpoint}}, std::chrono::seconds(15));

    int result = 1;
    // Judged by the endpoint's error alone: a timeout or another failure does not count as the
    // refusal.
    if (expect_no_profile) {
        result = endpoint.error() == RTP_NOT_SUPPORTED ? 0 : 1;
        std::printf("%s %s: endpoint %s\n", argv[2], profile.c_str(),
                    result == 0 ? "refused the handshake without a common profile" : "did not refuse");
    } else if (done && endpoint.state() == quorix::dtls_state::connected) {
        quorix::srtp_key_pair keys;
        // A failed export gives an empty string. The check for emptiness below keeps it from
        // matching an equally empty answer from the command.
        std::string ours = endpoint.export_keys(keys) == RTP_OK ? exported_layout(keys, we_are_client) : "";
        std::string theirs = keying_material(peer_process.out, std::chrono::seconds(5));
        result = !ours.empty() && ours == theirs ? 0 : 1;
        std::printf("%s %s: %zu bytes of keying material %s\n", argv[2], profile.c_str(), ours.size() / 2,
                    result == 0 ? "match openssl's" : "differ from openssl's (or openssl printed none)");
        // Tried only when the keys matched, since the outcome is measured against them.
        if (mode == "renegotiate" && result == 0) {
            // s_server and s_client renegotiate on an "R" line; the endpoint answers no_renegotiation.
            (void)!::write(peer_process.in, "R\n", 2);
            const std::string after = pump(link, endpoint, peer_process.out, std::chrono::milliseconds(1000));
            quorix::srtp_key_pair again;
            std::string still = endpoint.export_keys(again) == RTP_OK ? exported_layout(again, we_are_client) : "";
            const bool refused = after.find("no renegotiation") != std::string::npos;
            // Three things must hold: the command reported the refusal, the connection is still
            // up, and a second export gives the same keys as the first.
            result = refused && endpoint.state() == quorix::dtls_state::connected && still == ours ? 0 : 1;
            std::printf("renegotiation %s, endpoint %s its keys\n", refused ? "refused" : "not refused",
                        still == ours ? "kept" : "lost");
            // Also valid when the export failed: element 0 of an empty string is its terminator,
            // and the length is 0.
            quorix::crypto::cleanse(&still[0], still.size());
        }
        quorix::crypto::cleanse(&ours[0], ours.size());
        quorix::crypto::cleanse(&theirs[0], theirs.size());
    } else {
        std::printf("%s %s: handshake failed (%d)\n", argv[2], profile.c_str(), endpoint.error());
    }
    // Reached after success and failure alike. Both files must be removed before the directory, as
    // rmdir takes only an empty one.
    stop(peer_process);
    ::unlink(cert.c_str());
    ::unlink(key.c_str());
    ::rmdir(dir.c_str());
    return result;
}
