// SPDX-License-Identifier: BSD-2-Clause
// Congestion-controlled quorix flows on the emulated link: the senders (namespace "tx") follow
// their target bit rate with generic frames at 30 fps, through a relay that delays and loses
// media, into a token bucket whose rate follows a schedule; the receivers ("rx") send
// transport-wide feedback straight back. Optionally an iperf3 TCP flow shares the bucket.
//
// Prints, per run: utilisation (payload delivered / link rate, from 5 s on), queueing delay (push to
// hand-out, less the relay's delay; median and p95), loss (frames pushed and not delivered, pacer
// drops included), each capacity change's reaction times, the time to 10 Mbit/s, and with two
// flows the Jain index of their shares after 30 s. With --check it exits 1 when an invariant breaks:
// a flow stalls for a second, a target leaves [1, max], or more frames are counted than pushed.
//
// cc_link_run [--schedule ms:kbit,...] [--delay ms] [--loss percent] [--flows n] [--tcp]
//             [--seconds s] [--start kbit] [--max kbit] [--nack] [--check] [--name text]
//             [--pion path-to-pion_gcc] [--gst path-to-gst_twcc_receiver.py]
//
// With --pion the senders are bench/pion_gcc (Pion's GCC with its leaky bucket pacer) on the same
// link, receivers and measures; their targets come from the lines the program prints.

#include "netns_link.hh"
#include "relay.hh"

#include <quorix/quorix.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using lossy::netns_link;

namespace {

// Integer division makes the frame interval 1000000 / 30 = 33333 µs, and a run of N seconds sends
// N * 30 frames.
constexpr int FPS = 30;
// Bins last 100 ms, so ten make a second. The window lengths of 5 and 10 bins and the start bins
// further down count on this value.
constexpr int64_t BIN_US = 100000;
// This is also the smallest frame push_loop sends. on_frame ignores shorter payloads, as they
// can't hold the fields it reads.
constexpr size_t HEADER = 16; // push time (8), frame index (4), flow (4)

// Push times, arrival times and t0 all come from this one monotonic clock, so they can be
// subtracted from each other. The push times read_pion takes from another process are compared
// with the same t0 and must be on this clock too.
int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The defaults are what a run uses for each option not given. The schedule needs at least one
// step, since capacity_at reads its front, and its steps must be in ascending time.
struct options {
    std::vector<lossy::capacity_step> schedule{{0, 4000}};
    unsigned delay_ms = 0, loss = 0, flows = 1;
    bool tcp = false, check = false, nack = false;
    int seconds = 30;
    uint64_t start_kbit = 300, max_kbit = 30000;
    std::string name = "run";
    std::string pion; // the Pion GCC sender (bench/pion_gcc) in place of quorix's
    std::string gst;  // gst_twcc_receiver.py: GStreamer's rtpbin in place of quorix's receiver
};

// Bytes are summed, while target keeps the last value written in the bin. A frame's bytes count as
// pushed in the bin of its push time and as delivered in the bin of its arrival, so the two can
// fall in different bins.
struct bin {
    uint64_t target = 0, pushed = 0, delivered = 0;
};

// One flow's record; the receive hook and the push loop write it, under its lock.
struct flow {
    std::mutex mutex;
    std::vector<bin> bins;
    std::vector<double> delays_ms;
    // Runs parallel to delays_ms: entry k is the arrival time, from t0, of the frame whose delay
    // is delays_ms[k]. Both must grow together, in arrival order, for print_reactions to work.
    std::vector<int64_t> delay_at_us;
    uint64_t pushed_frames = 0, delivered_frames = 0, duplicate_frames = 0, pacer_dropped = 0;
    // One flag per frame index. Its size also bounds the indices on_frame accepts, so it is set
    // before the receive hook is installed.
    std::vector<bool> seen;
    int64_t t0 = 0;
    unsigned delay_ms = 0;

    // Call it with the lock held, and don't keep the reference past another call, as resizing can
    // move the bins. Skipped bins are created with zeros, which is how a silent period shows up. A
    // time 250 ms after t0 gives bin 2; times before t0 go to bin 0.
    bin &at(int64_t t)
    {
        const size_t i = static_cast<size_t>(std::max<int64_t>(0, (t - t0) / BIN_US));
        if (bins.size() <= i)
            bins.resize(i + 1);
        return bins[i];
    }
};

// Runs for each received frame and has to release it, so the dealloc stands outside the length
// check and covers short payloads too.
void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *f = static_cast<flow *>(arg);
    const int64_t t = now_us();
    if (frame->payload_len >= HEADER) {
        int64_t pushed = 0;
        uint32_t index = 0;
        std::memcpy(&pushed, frame->payload, 8);
        std::memcpy(&index, frame->payload + 8, 4);
        std::lock_guard<std::mutex> lock(f->mutex);
        // Only the first arrival of an index counts as delivered and adds a delay sample. A
        // repeated index, or one past the frames planned for the run, goes to duplicate_frames,
        // which fails the check in main.
        if (index < f->seen.size() && !f->seen[index]) {
            f->seen[index] = true;
            ++f->delivered_frames;
            f->at(t).delivered += frame->payload_len;
            // The relay's configured delay is taken off, leaving pacer and queue time. A frame
            // arriving 180 ms after its push through a 50 ms relay records 130 ms.
            f->delays_ms.push_back(static_cast<double>(t - pushed) / 1000.0 - f->delay_ms);
            f->delay_at_us.push_back(t - f->t0);
        } else {
            ++f->duplicate_frames;
        }
    }
    quorix::frame::dealloc_frame(frame);
}

// Nothing to do here, because push_loop reads the target from get_stats before each frame.
// open_flow still requires that installing the hook succeeds.
void on_target(void *, uint64_t) {}

// The run's figures as key=value, printed last for the benchmark suite.
std::string figures;

// Each entry begins with a space, so main can print the whole string straight after "figures:".
// Key and value are cut to fit 63 characters.
void figure(const std::string &key, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), " %s=%.3f", key.c_str(), value);
    figures += text;
}

// "0:4000,10000:1500" gives 4000 kbit/s from 0 ms and 1500 kbit/s from 10000 ms. Parsing stops at
// the first entry without a colon and keeps the steps before it.
std::vector<lossy::capacity_step> parse_schedule(const char *text)
{
    std::vector<lossy::capacity_step> steps;
    for (const char *p = text; *p;) {
        char *end = nullptr;
        const long long at = std::strtoll(p, &end, 10);
        if (*end != ':')
            break;
        const unsigned long kbit = std::strtoul(end + 1, &end, 10);
        steps.push_back({at, static_cast<unsigned>(kbit)});
        // After a comma the next entry follows. Anything else leaves p on the unread text, which
        // ends the loop at the terminator or at the colon test.
        p = *end == ',' ? end + 1 : end;
    }
    return steps;
}

// Unknown arguments are ignored. An option that takes a value skips it with the ++i after the
// comma operator; if it comes last, its value is the empty string, which the number conversions
// read as 0.
options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--schedule")
            o.schedule = parse_schedule(v), ++i;
        else if (a == "--delay")
            o.delay_ms = static_cast<unsigned>(std::atoi(v)), ++i;
        else if (a == "--loss")
            o.loss = static_cast<unsigned>(std::atoi(v)), ++i;
        else if (a == "--flows")
            o.flows = static_cast<unsigned>(std::atoi(v)), ++i;
        else if (a == "--seconds")
            o.seconds = std::atoi(v), ++i;
        else if (a == "--start")
            o.start_kbit = std::strtoull(v, nullptr, 10), ++i;
        else if (a == "--max")
            o.max_kbit = std::strtoull(v, nullptr, 10), ++i;
        else if (a == "--name")
            o.name = v, ++i;
        else if (a == "--pion")
            o.pion = v, ++i;
        else if (a == "--gst")
            o.gst = v, ++i;
        else if (a == "--tcp")
            o.tcp = true;
        else if (a == "--check")
            o.check = true;
        else if (a == "--nack")
            o.nack = true;
    }
    return o;
}

// The last step that has started by ms wins. With 0:4000,10000:1500, 9900 ms gives 4000 and 10000
// ms gives 1500. A time before the first step gets the first step's rate.
unsigned capacity_at(const options &o, int64_t ms)
{
    unsigned c = o.schedule.front().rate_kbit;
    for (const auto &s : o.schedule)
        if (s.at_ms <= ms)
            c = s.rate_kbit;
    return c;
}

// Takes its own copy because it sorts. The index is p * n rounded down and held to the last
// element: with p = 0.5, five values give the third smallest, four give the upper of the middle
// two.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Bits per second of a flow's field over the bins [from, to).
template <typename F> double rate(const flow &f, size_t from, size_t to, F field)
{
    uint64_t bytes = 0;
    // The mean covers only bins that exist, and an empty range gives 0. Five bins holding 250000
    // bytes in total make 2000000 bits over 0.5 s, or 4 Mbit/s.
    to = std::min(to, f.bins.size());
    for (size_t i = from; i < to; ++i)
        bytes += field(f.bins[i]);
    return to > from ? bytes * 8.0 / (static_cast<double>(to - from) * BIN_US / 1e6) : 0;
}

// One flow's endpoints. main releases the sessions through ctx, while the relays go with the pair
// itself. Pointers stay null, and gst stays -1, for the parts a run doesn't use: no tx with
// --pion, no rx with --gst.
struct stream_pair {
    pid_t gst = -1;
    quorix::context ctx;
    quorix::session *tx_session = nullptr, *rx_session = nullptr;
    quorix::media_stream *tx = nullptr, *rx = nullptr;
    std::unique_ptr<lossy::relay> media, rtcp;
};

// GStreamer's receiver in the receiving namespace, for as long as the run and a second more.
bool start_gst(netns_link &net, const options &o, uint16_t receive, uint16_t send, stream_pair &p)
{
    const std::string port = std::to_string(receive), rtcp = std::to_string(send + 1),
                      secs = std::to_string(o.seconds + 2);
    net.in(netns_link::RX, [&] {
        // Forking inside net.in starts the child in the namespace the callback runs in, and exec
        // keeps it there.
        p.gst = fork();
        if (p.gst == 0) {
            execl("/usr/bin/python3", "python3", o.gst.c_str(), netns_link::address(netns_link::RX), port.c_str(),
                  netns_link::address(netns_link::TX), rtcp.c_str(), secs.c_str(), static_cast<char *>(nullptr));
            // Reached only when exec fails. _exit avoids running the parent's exit handlers and
            // flushing its buffered output a second time from the child.
            _exit(127);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the pipeline is playing
    // This tells only that the fork worked; the wait above is a fixed time and asks the child
    // nothing.
    return p.gst > 0;
}

bool open_flow(netns_link &net, const options &o, unsigned i, flow &f, stream_pair &p)
{
    // Each flow owns a block of ten ports: sender at base, receiver at base + 2, relay at base +
    // 4, each with the next port up for RTCP. Flow 1 uses 40010, 40012 and 40014. Flows below
    // index 520 stay clear of iperf3's 45201. start_pion repeats this layout, so change both
    // together.
    const auto base = static_cast<uint16_t>(40000 + 10 * i);
    const uint16_t send = base, relay = base + 4, receive = base + 2;
    // The receiving side is set up first, so it is listening before a sender exists. A session or
    // stream that could not be created stays null and is caught by the test after the block.
    bool ok = !o.gst.empty() ? start_gst(net, o, receive, send, p) : net.in(netns_link::RX, [&] {
        p.rx_session = p.ctx.create_session(netns_link::address(netns_link::TX), netns_link::address(netns_link::RX));
        if (p.rx_session)
            p.rx = p.rx_session->create_stream(receive, send, RTP_FORMAT_GENERIC,
                                               RCE_RTCP | RCE_TRANSPORT_CC | RCE_FRAGMENT_GENERIC | RCE_RECEIVE_ONLY |
                                                   (o.nack ? RCE_NACK : 0));
    });
    // The hook keeps &f as its argument, so the flow must stay at the same address for as long as
    // the stream can deliver.
    ok = ok && (!o.gst.empty() || (p.rx && p.rx->install_receive_hook(&f, on_frame) == RTP_OK));
    ok = ok && net.in(netns_link::TX, [&] {
        lossy::impairment media;
        media.delay_ms = o.delay_ms;
        media.drop_percent = o.loss;
        // Each flow gets its own fixed seed, so the seeds differ between flows but repeat from run
        // to run.
        media.seed = 7 + i;
        p.media =
            std::make_unique<lossy::relay>("127.0.0.1", relay, netns_link::address(netns_link::RX), receive, media);
        // The sender's RTCP takes its own relay with a default impairment, so --delay and --loss
        // are applied to the media alone. The receiver's stream is addressed to the sender's port
        // directly, past both relays.
        p.rtcp = std::make_unique<lossy::relay>("127.0.0.1", relay + 1, netns_link::address(netns_link::RX),
                                                receive + 1, lossy::impairment{});
        // Pion's sender is a separate process that main starts later with start_pion; here it
        // needs just the relays. p.tx stays null, hence the separate return after the block.
        if (!o.pion.empty())
            return;
        p.tx_session = p.ctx.create_session("127.0.0.1");
        if (p.tx_session)
            p.tx = p.tx_session->create_stream(send, relay, RTP_FORMAT_GENERIC,
                                               RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_FRAGMENT_GENERIC |
                                                   RCE_SEND_ONLY | (o.nack ? RCE_NACK : 0));
    });
    if (ok && !o.pion.empty())
        return p.media->ok() && p.rtcp->ok();
    ok = ok && p.tx && p.media->ok() && p.rtcp->ok();
    // Options hold kbit/s and the stream takes bit/s: the defaults become 30000000 and 300000.
    ok = ok && p.tx->configure_ctx(RCC_MAX_BITRATE, static_cast<ssize_t>(o.max_kbit * 1000)) == RTP_OK &&
         p.tx->configure_ctx(RCC_START_BITRATE, static_cast<ssize_t>(o.start_kbit * 1000)) == RTP_OK &&
         p.tx->install_target_bitrate_hook(nullptr, on_target) == RTP_OK;
    return ok;
}

// Sends one frame per interval, sized from the target read just before it, so the load follows the
// estimator without an encoder. It runs on its own thread per flow and needs f.t0 to be set
// already.
void push_loop(const options &o, flow &f, quorix::media_stream *tx, uint32_t id)
{
    std::vector<uint8_t> frame;
    const int frames = o.seconds * FPS;
    int64_t next = f.t0;
    for (uint32_t n = 0; n < static_cast<uint32_t>(frames); ++n) {
        const uint64_t target = tx->get_stats().congestion.target_bitrate;
        // At 4 Mbit/s this is 4000000 / 8 / 30 = 16666 bytes, at 300 kbit/s 1250. The lower bound
        // keeps room for the header fields written below.
        frame.assign(std::max<size_t>(HEADER, static_cast<size_t>(target / 8 / FPS)), static_cast<uint8_t>(n));
        // Stamped before the push, so time spent in the pacer counts as queueing delay.
        const int64_t t = now_us();
        std::memcpy(frame.data(), &t, 8);
        std::memcpy(frame.data() + 8, &n, 4);
        std::memcpy(frame.data() + 12, &id, 4);
        // Pushed without the flow's lock, so on_frame can record arrivals in the meantime.
        const rtp_error_t ret = tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS);
        {
            std::lock_guard<std::mutex> lock(f.mutex);
            bin &b = f.at(t);
            b.target = target;
            // Only accepted frames count as pushed, so a refused one is not taken for a loss. The
            // target is recorded either way.
            if (ret == RTP_OK) {
                b.pushed += frame.size();
                ++f.pushed_frames;
            }
        }
        // The deadline advances from t0, not from the current time. A late frame therefore doesn't
        // shift the ones after it: the loop skips sleeping until it has caught up.
        next += 1000000 / FPS;
        std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, next - now_us())));
    }
}

std::string pion_output(unsigned i)
{
    return "/tmp/cc_link_pion." + std::to_string(getpid()) + "." + std::to_string(i);
}

// The Pion sender of flow i, in the sending namespace, its frame lines into pion_output(i).
pid_t start_pion(netns_link &net, const options &o, unsigned i)
{
    const auto base = static_cast<uint16_t>(40000 + 10 * i);
    const std::string dest = "127.0.0.1:" + std::to_string(base + 4);
    const std::string args[] = {dest,
                                std::to_string(base),
                                std::to_string(base + 1),
                                std::to_string(o.seconds),
                                std::to_string(o.start_kbit * 1000),
                                std::to_string(o.max_kbit * 1000),
                                std::to_string(i)};
    // Built before the fork, since the name holds getpid(): in the child it would differ from the
    // path read_pion opens.
    const std::string output = pion_output(i);
    pid_t child = -1;
    net.in(netns_link::TX, [&] {
        child = fork();
        if (child == 0) {
            // Stdout is redirected before exec, so the lines the program prints land in the file.
            if (std::freopen(output.c_str(), "w", stdout) == nullptr)
                _exit(127);
            execl(o.pion.c_str(), o.pion.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                  args[4].c_str(), args[5].c_str(), args[6].c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    });
    return child;
}

// Reads back what the Pion sender pushed, as push_loop records it for quorix.
void read_pion(flow &f, unsigned i)
{
    // The sender must have exited before this, or the file may be incomplete. Without a file the
    // flow simply has no pushed frames.
    FILE *in = std::fopen(pion_output(i).c_str(), "r");
    if (!in)
        return;
    long long push = 0, target = 0, size = 0;
    std::lock_guard<std::mutex> lock(f.mutex);
    // Each line gives push time in µs, target in bit/s and size in bytes. Reading ends at the
    // first line of another form, and what follows it is not counted.
    while (std::fscanf(in, "frame %lld %lld %lld\n", &push, &target, &size) == 3) {
        bin &b = f.at(push);
        b.target = static_cast<uint64_t>(target);
        b.pushed += static_cast<uint64_t>(size);
        ++f.pushed_frames;
    }
    std::fclose(in);
    std::remove(pion_output(i).c_str());
}

// Returns the client's pid, or -1 if either fork failed. The server runs with -1, so it serves
// this one client and then exits by itself.
pid_t start_tcp(netns_link &net, int seconds)
{
    pid_t server = -1, client = -1;
    net.in(netns_link::RX, [&] {
        server = fork();
        if (server == 0) {
            if (std::freopen("/dev/null", "w", stdout) == nullptr)
                _exit(127);
            execlp("iperf3", "iperf3", "-s", "-1", "-B", netns_link::address(netns_link::RX), "-p", "45201", "-i", "0",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
    });
    // Gives the server time to listen before the client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string secs = std::to_string(seconds);
    net.in(netns_link::TX, [&] {
        client = fork();
        if (client == 0) {
            execlp("sh", "sh", "-c",
                   ("iperf3 -c " + std::string(netns_link::address(netns_link::RX)) + " -p 45201 -t " + secs +
                    " -i 0 -J > /tmp/cc_link_iperf3." + std::to_string(getppid()) + ".json")
                       .c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
    });
    return server > 0 ? client : -1;
}

// Blocks until the client has finished writing its JSON, then returns the received rate in bit/s,
// or -1 if the file or the field is missing.
double tcp_rate(pid_t client)
{
    int status = 0;
    waitpid(client, &status, 0);
    const std::string path = "/tmp/cc_link_iperf3." + std::to_string(getpid()) + ".json";
    FILE *in = std::fopen(path.c_str(), "r");
    if (!in)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0)
        text.append(buf, n);
    std::fclose(in);
    std::remove(path.c_str());
    // The last "sum_received" is in the summary at the end of the report. The 18 added below is
    // the length of "bits_per_second": with its quotes and colon.
    const size_t at = text.rfind("\"sum_received\"");
    const size_t bps = at == std::string::npos ? at : text.find("\"bits_per_second\":", at);
    return bps == std::string::npos ? -1 : std::atof(text.c_str() + bps + 18);
}

// Reaction to each capacity change of flow 0: for a cut, when the target fell below the new
// capacity and when the delay was back under 50 ms; for a rise, when 90 % of it was delivered.
void print_reactions(const options &o, const flow &f)
{
    // Step 0 is the starting rate, not a change, so the loop begins at 1. Times are counted from
    // the step, and -1 stands for a reaction that was not seen.
    for (size_t s = 1; s < o.schedule.size(); ++s) {
        const auto &step = o.schedule[s];
        const unsigned before = o.schedule[s - 1].rate_kbit;
        const size_t from = static_cast<size_t>(step.at_ms * 1000 / BIN_US);
        double below = -1, drained = -1, reached = -1;
        for (size_t i = from; i < f.bins.size(); ++i) {
            const double t = static_cast<double>(i - from) * BIN_US / 1e6;
            // A target of 0 marks a bin in which nothing was recorded, and must not pass for a
            // drop below capacity.
            if (step.rate_kbit < before && below < 0 && f.bins[i].target > 0 &&
                f.bins[i].target < step.rate_kbit * 1000ull)
                below = t;
            // Half a second of bins evens out single frames. For a rise to 8000 kbit/s, the first
            // window with 450000 delivered bytes, or 7.2 Mbit/s, counts, and the time given is
            // that window's start.
            if (step.rate_kbit > before && reached < 0 && i + 5 <= f.bins.size() &&
                rate(f, i, i + 5, [](const bin &b) { return b.delivered; }) >= 0.9 * step.rate_kbit * 1000)
                reached = t;
        }
        if (step.rate_kbit < before) {
            // The start of the first second of delivered frames all under 50 ms.
            const int64_t cut = step.at_ms * 1000;
            int64_t run_from = -1;
            // A frame over 50 ms restarts the search. With a cut at 10 s and delays staying low
            // from 12.3 s, the frame arriving at or after 13.3 s confirms it and the result is 2.3
            // s. A run shorter than a second at the end leaves -1.
            for (size_t k = 0; k < f.delays_ms.size() && drained < 0; ++k) {
                if (f.delay_at_us[k] < cut)
                    continue;
                if (f.delays_ms[k] > 50)
                    run_from = -1;
                else if (run_from < 0)
                    run_from = f.delay_at_us[k];
                else if (f.delay_at_us[k] - run_from >= 1000000)
                    drained = static_cast<double>(run_from - cut) / 1e6;
            }
            figure("down" + std::to_string(s) + "_below_s", below);
            figure("down" + std::to_string(s) + "_drained_s", drained);
            std::printf("  %u -> %u kbit/s at %.0f s: target below capacity after %.1f s, queue drained after %.1f s\n",
                        before, step.rate_kbit, step.at_ms / 1e3, below, drained);
        } else {
            figure("up" + std::to_string(s) + "_reached_s", reached);
            std::printf("  %u -> %u kbit/s at %.0f s: 90 %% of capacity delivered after %.1f s\n", before,
                        step.rate_kbit, step.at_ms / 1e3, reached);
        }
    }
}

} // namespace

// Exits with 0 on success, 1 if a flow can't be opened or --check finds a broken invariant, and 77
// if the link can't be set up. The flows must be open before t0 is taken, and all senders finished
// before anything is counted.
int main(int argc, char **argv)
{
    quorix::set_log_level(quorix::log_level::error);
    const options o = parse(argc, argv);
    netns_link net;
    if (!net.ok()) {
        std::printf("skipped: %s\n", net.error().c_str());
        // 77 is the exit status that Automake's test driver, among others, reports as skipped.
        return 77;
    }
    lossy::capacity_schedule capacity(net, netns_link::TX, o.schedule);
    capacity.poll(0);

    // Held by pointer so that growing the vector doesn't move a flow: the hooks and threads keep
    // its address.
    std::vector<std::unique_ptr<flow>> flows;
    std::vector<std::unique_ptr<stream_pair>> pairs;
    for (unsigned i = 0; i < o.flows; ++i) {
        flows.push_back(std::make_unique<flow>());
        flows.back()->seen.assign(static_cast<size_t>(o.seconds * FPS), false);
        flows.back()->delay_ms = o.delay_ms;
        pairs.push_back(std::make_unique<stream_pair>());
        if (!open_flow(net, o, i, *flows.back(), *pairs.back())) {
            std::printf("%s: could not open flow %u\n", o.name.c_str(), i);
            return 1;
        }
    }
    // Started before t0 is taken, so the wait for the iperf3 server doesn't use up run time.
    const pid_t tcp = o.tcp ? start_tcp(net, o.seconds) : -1;
    // All flows share one t0, so their bins line up with each other and with the capacity
    // schedule.
    const int64_t t0 = now_us();
    std::vector<std::thread> pushers;
    std::vector<pid_t> pion;
    for (unsigned i = 0; i < o.flows; ++i) {
        flows[i]->t0 = t0;
        if (o.pion.empty())
            pushers.emplace_back(push_loop, std::cref(o), std::ref(*flows[i]), pairs[i]->tx, i);
        else
            pion.push_back(start_pion(net, o, i));
    }
    // Polling every 20 ms means a capacity step can come into force about that much later than
    // scheduled.
    while (now_us() - t0 < o.seconds * 1000000ll) {
        capacity.poll((now_us() - t0) / 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto &t : pushers)
        t.join();
    for (unsigned i = 0; i < pion.size(); ++i) {
        int status = 0;
        if (pion[i] > 0)
            waitpid(pion[i], &status, 0);
        read_pion(*flows[i], i);
    }
    // Frames still in the pacer, the relay or the bucket get time to arrive; otherwise they would
    // be counted as lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + o.delay_ms));
    // Pion has no stream to ask, so its pacer_dropped stays 0 and its drops appear only within the
    // loss.
    for (unsigned i = 0; i < o.flows && o.pion.empty(); ++i)
        flows[i]->pacer_dropped = pairs[i]->tx->get_stats().congestion.frames_dropped_by_pacer;
    const double tcp_bps = tcp > 0 ? tcp_rate(tcp) : -1;
    if (!o.gst.empty()) {
        // GStreamer's receiver hands nothing out to measure: the run is for the estimator's trace.
        const quorix::congestion_stats cs = pairs[0]->tx->get_stats().congestion;
        std::printf("%s: with GStreamer's feedback, delay-based %llu, loss-based %llu, target %llu bit/s\n",
                    o.name.c_str(), static_cast<unsigned long long>(cs.delay_based_bitrate),
                    static_cast<unsigned long long>(cs.loss_based_bitrate),
                    static_cast<unsigned long long>(cs.target_bitrate));
        for (auto &p : pairs) {
            int status = 0;
            waitpid(p->gst, &status, 0);
            p->ctx.destroy_session(p->tx_session);
        }
        return 0;
    }

    // Figures.
    bool ok = true;
    // Start-up is left out: a 30 s run is measured over bins 50 to 299.
    const size_t from = 5000000 / BIN_US, end = static_cast<size_t>(o.seconds) * 1000000 / BIN_US;
    double capacity_bits = 0;
    // Summed bin by bin because the rate changes during the run. At a constant 4000 kbit/s each
    // bin adds 400000 bits.
    for (size_t i = from; i < end; ++i)
        capacity_bits += capacity_at(o, static_cast<int64_t>(i * BIN_US / 1000)) * 1000.0 * BIN_US / 1e6;
    double delivered_bits = 0;
    std::vector<double> all_delays, shares;
    uint64_t pushed = 0, lost = 0;
    for (unsigned i = 0; i < o.flows; ++i) {
        flow &f = *flows[i];
        std::lock_guard<std::mutex> lock(f.mutex);
        delivered_bits += rate(f, from, end, [](const bin &b) { return b.delivered; }) * (end - from) * BIN_US / 1e6;
        all_delays.insert(all_delays.end(), f.delays_ms.begin(), f.delays_ms.end());
        pushed += f.pushed_frames;
        // The min keeps the unsigned difference from wrapping around.
        lost += f.pushed_frames - std::min(f.pushed_frames, f.delivered_frames);
        // Shares start at 30 s, or halfway through runs shorter than a minute: a 30 s run uses its
        // last 15 s.
        shares.push_back(rate(f, std::min<size_t>(300, end / 2), end, [](const bin &b) { return b.delivered; }));
        // Invariants: no second without a delivered frame, a target within [1, max], no frame
        // counted twice or more than pushed.
        for (size_t s = 1; s + 10 <= std::min(end, f.bins.size()); s += 10) {
            const double r = rate(f, s, s + 10, [](const bin &b) { return b.delivered; });
            if (r == 0) {
                std::printf("  flow %u stalled in second %zu\n", i, s / 10);
                ok = false;
            }
        }
        for (const bin &b : f.bins)
            if (b.pushed && (b.target == 0 || b.target > o.max_kbit * 1000)) {
                std::printf("  flow %u target %llu out of bounds\n", i, static_cast<unsigned long long>(b.target));
                ok = false;
            }
        // A pushed frame can be delivered or dropped by the pacer, not both, so a sum above the
        // pushed count means one was counted twice.
        if (f.delivered_frames + f.pacer_dropped > f.pushed_frames || f.duplicate_frames) {
            std::printf(
                "  flow %u: %llu delivered + %llu dropped by the pacer of %llu pushed, %llu twice\n", i,
                static_cast<unsigned long long>(f.delivered_frames), static_cast<unsigned long long>(f.pacer_dropped),
                static_cast<unsigned long long>(f.pushed_frames), static_cast<unsigned long long>(f.duplicate_frames));
            ok = false;
        }
    }
    std::printf("%s: utilisation %.1f %%, queueing delay median %.1f ms p95 %.1f ms, loss %.2f %%", o.name.c_str(),
                100.0 * delivered_bits / std::max(capacity_bits, 1.0), percentile(all_delays, 0.5),
                percentile(all_delays, 0.95), 100.0 * static_cast<double>(lost) / std::max<uint64_t>(pushed, 1));
    figure("utilisation_pct", 100.0 * delivered_bits / std::max(capacity_bits, 1.0));
    figure("delay_median_ms", percentile(all_delays, 0.5));
    figure("delay_p95_ms", percentile(all_delays, 0.95));
    figure("loss_pct", 100.0 * static_cast<double>(lost) / std::max<uint64_t>(pushed, 1));
    uint64_t dropped = 0;
    for (const auto &f : flows)
        dropped += f->pacer_dropped;
    std::printf(" (pacer drops %llu of %llu frames)\n", static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(pushed));
    {
        flow &f = *flows[0];
        std::lock_guard<std::mutex> lock(f.mutex);
        double to10 = -1;
        // The time is the end of the first half-second window at 10 Mbit/s, unlike
        // print_reactions, which gives the start: bins 7 to 11 yield 1.2 s. It is reported only if
        // the link starts at 20 Mbit/s or more.
        for (size_t i = 0; i + 5 <= f.bins.size() && to10 < 0; ++i)
            if (rate(f, i, i + 5, [](const bin &b) { return b.delivered; }) >= 10e6)
                to10 = static_cast<double>(i + 5) * BIN_US / 1e6;
        if (capacity_at(o, 0) >= 20000)
            figure("start_to_10mbit_s", to10);
        if (capacity_at(o, 0) >= 20000)
            std::printf("  start: %llu kbit/s to 10 Mbit/s delivered after %.1f s\n",
                        static_cast<unsigned long long>(o.start_kbit), to10);
        print_reactions(o, f);
    }
    if (o.flows > 1) {
        const double sum = std::accumulate(shares.begin(), shares.end(), 0.0);
        double squares = 0;
        for (double s : shares)
            squares += s * s;
        // Equal shares give 1, and one of n flows taking everything gives 1/n. Shares of 3 and 1
        // Mbit/s give 16 / (2 * 10) = 0.8. The max keeps the division defined when nothing was
        // delivered.
        figure("jain", sum * sum / (shares.size() * std::max(squares, 1.0)));
        std::printf("  Jain index after %.0f s: %.3f (", std::min<size_t>(300, end / 2) * BIN_US / 1e6,
                    sum * sum / (shares.size() * std::max(squares, 1.0)));
        for (double s : shares)
            std::printf(" %.0f", s / 1e3);
        std::printf(" kbit/s)\n");
    }
    if (o.tcp) {
        const double quorix_bps = rate(*flows[0], from, end, [](const bin &b) { return b.delivered; });
        // The mean capacity from 5 s on, in bit/s. Flow 0 is measured over the same span, while
        // TCP's figure is iperf3's own for its whole run.
        const double cap = capacity_bits / ((end - from) * BIN_US / 1e6);
        figure("quorix_share_pct", 100.0 * quorix_bps / cap);
        figure("tcp_share_pct", 100.0 * tcp_bps / cap);
        std::printf("  beside TCP: quorix %.1f %% of capacity, TCP %.1f %%\n", 100.0 * quorix_bps / cap,
                    100.0 * tcp_bps / cap);
    }
    std::printf("figures:%s\n", figures.c_str());
    for (auto &p : pairs) {
        if (p->tx_session)
            p->ctx.destroy_session(p->tx_session);
        p->ctx.destroy_session(p->rx_session);
    }
    // Without --check, broken invariants are still printed but the run exits with 0.
    return o.check && !ok ? 1 : 0;
}
