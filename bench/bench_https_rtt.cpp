// Round trips of a whole log-in over HTTPS (and over plain HTTP beside it), counted on a link
// with a round-trip time of its own: Login to the network module's StartLogin, through the
// shipped plug-in in a minimal synchronous host core, against the reference service serving
// HTTPS with a certificate from an authority made for the run (trusted through TlsCaFile).
//
// The link: this program runs in a user and network namespace of its own, where the kernel
// routes 127.0.0.3 and 127.0.0.4 through a TUN device whose packets a thread of this program
// holds for half the round-trip time and hands back with the addresses translated (127.0.0.1
// to 127.0.0.3 becomes 127.0.0.4 to 127.0.0.2, and back), so that the client (the plug-in)
// asks 127.0.0.3 and the service, listening on 127.0.0.2, answers through the same delayed
// link. Every TCP handshake, TLS flight, request and answer crosses it, as on a real network;
// nothing leaves the namespace. (netem would be the usual tool; this kernel has no sch_netem.)
//
// Counted for 1 and 3 candidates, at 20 and 80 ms: the first log-in of the process (the HTTP
// client's connection cache emptied before it) and the next one (its connections kept), each
// as (time - time at 0 ms) / round-trip time. Targets: 4 and 5 round trips for a first log-in
// over HTTPS, 2 and 3 for the next, one more than over plain HTTP on a fresh connection and
// none on a kept one. Benchmarks never assert time: the figures are counters.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vanto/PluginLoader.h>

#include "BenchSamples.h"
#include "MinimalHostCore.h"
#include "ReferenceService.h"
#include "SettledMachineId.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "httpclient/HttpClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The delayed link

constexpr std::uint8_t kClient[4] = {127, 0, 0, 1};
constexpr std::uint8_t kServerAlias[4] = {127, 0, 0, 3};  // what the client asks
constexpr std::uint8_t kClientAlias[4] = {127, 0, 0, 4};  // where the service answers
constexpr std::uint8_t kServer[4] = {127, 0, 0, 2};       // where the service listens

bool WriteText(const char* pszPath, const std::string& strText) {
    const int fd = ::open(pszPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool bOk =
        ::write(fd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
    ::close(fd);
    return bOk;
}

// A user and network namespace of this process's own, its user id mapped to root there so
// that it may configure the namespace's network. Before any thread is started.
bool EnterOwnNetwork(std::string& strWhy) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        strWhy = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        strWhy = "the namespace's id maps could not be written";
        return false;
    }
    return true;
}

// 16-bit ones' complement sum of the bytes, folded.
std::uint32_t SumOf(const std::uint8_t* p, std::size_t n, std::uint32_t nSum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
        nSum += (static_cast<std::uint32_t>(p[i]) << 8) | p[i + 1];
    if (n % 2 != 0) nSum += static_cast<std::uint32_t>(p[n - 1]) << 8;
    return nSum;
}

std::uint16_t Folded(std::uint32_t nSum) {
    while (nSum >> 16) nSum = (nSum & 0xFFFF) + (nSum >> 16);
    return static_cast<std::uint16_t>(~nSum & 0xFFFF);
}

void PutU16(std::uint8_t* p, std::uint16_t n) {
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n & 0xFF);
}

// Translates one IPv4 packet in place (both directions); false for a packet that is not ours.
bool Translate(std::vector<std::uint8_t>& packet) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
    std::uint8_t* p = packet.data();
    const std::size_t nHeader = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (nHeader < 20 || packet.size() < nHeader) return false;
    auto is = [p](int nAt, const std::uint8_t* pAddr) {
        return std::memcmp(p + nAt, pAddr, 4) == 0;
    };
    if (is(12, kClient) && is(16, kServerAlias)) {
        std::memcpy(p + 12, kClientAlias, 4);
        std::memcpy(p + 16, kServer, 4);
    } else if (is(12, kServer) && is(16, kClientAlias)) {
        std::memcpy(p + 12, kServerAlias, 4);
        std::memcpy(p + 16, kClient, 4);
    } else {
        return false;
    }
    PutU16(p + 10, 0);
    PutU16(p + 10, Folded(SumOf(p, nHeader)));
    if (p[9] == 6 && packet.size() >= nHeader + 20) {  // TCP: its checksum covers the addresses
        std::uint8_t* pSeg = p + nHeader;
        const std::size_t nSeg = packet.size() - nHeader;
        PutU16(pSeg + 16, 0);
        std::uint8_t pseudo[12];
        std::memcpy(pseudo, p + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = 6;
        PutU16(pseudo + 10, static_cast<std::uint16_t>(nSeg));
        PutU16(pSeg + 16, Folded(SumOf(pSeg, nSeg, SumOf(pseudo, sizeof pseudo))));
    }
    return true;
}

// The TUN device and the thread pair that hold each packet for half the round trip.
class CDelayedLink {
  public:
    bool Open(std::string& strWhy) {
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) {
            strWhy = std::string("/dev/net/tun: ") + std::strerror(errno);
            return false;
        }
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "vrtt0", IFNAMSIZ - 1);
        if (::ioctl(m_fd, TUNSETIFF, &ifr) != 0) {
            strWhy = std::string("TUNSETIFF: ") + std::strerror(errno);
            return false;
        }
        // 127.0.0.3 and .4 stop being local, so that the kernel routes them through the
        // device; the two addresses in use stay local on lo.
        const char* pszSetup =
            "ip link set lo up && ip link set vrtt0 up mtu 65535 && "
            "ip route del local 127.0.0.0/8 dev lo table local && "
            "ip route replace local 127.0.0.1 dev lo table local && "
            "ip route replace local 127.0.0.2 dev lo table local && "
            "ip route add 127.0.0.3/32 dev vrtt0 src 127.0.0.1 && "
            "ip route add 127.0.0.4/32 dev vrtt0 src 127.0.0.2 && "
            "sysctl -q -w net.ipv4.conf.all.route_localnet=1 "
            "net.ipv4.conf.vrtt0.route_localnet=1 net.ipv4.conf.all.rp_filter=0 "
            "net.ipv4.conf.vrtt0.rp_filter=0 net.ipv4.conf.lo.rp_filter=0";
        if (std::system(pszSetup) != 0) {
            strWhy = "the namespace's routes could not be set up (ip, sysctl)";
            return false;
        }
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_reader = std::thread([this] { Read(); });
        m_writer = std::thread([this] { Write(); });
        return true;
    }
    ~CDelayedLink() {
        if (m_reader.joinable()) {
            const std::uint64_t nOne = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_stop, &nOne, sizeof nOne);
            m_reader.join();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bStop = true;
            }
            m_cv.notify_all();
            m_writer.join();
        }
        if (m_stop >= 0) ::close(m_stop);
        if (m_fd >= 0) ::close(m_fd);
    }
    void SetRoundTrip(std::chrono::milliseconds rtt) { m_oneWay.store(rtt / 2); }

  private:
    struct tagHeld {
        Clock::time_point due;
        std::vector<std::uint8_t> packet;
    };

    void Read() {
        std::vector<std::uint8_t> buf(70000);
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const ssize_t n = ::read(m_fd, buf.data(), buf.size());
            if (n <= 0) continue;
            std::vector<std::uint8_t> packet(buf.begin(), buf.begin() + n);
            if (!Translate(packet)) continue;
            // One delay for both directions: the queue stays in arrival order.
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back({Clock::now() + m_oneWay.load(), std::move(packet)});
            }
            m_cv.notify_one();
        }
    }

    void Write() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
            if (m_bStop) return;
            const Clock::time_point due = m_queue.front().due;
            if (Clock::now() < due) {
                m_cv.wait_until(lock, due, [this] { return m_bStop; });
                continue;
            }
            tagHeld held = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            [[maybe_unused]] const ssize_t n =
                ::write(m_fd, held.packet.data(), held.packet.size());
            lock.lock();
        }
    }

    int m_fd = -1;
    int m_stop = -1;
    std::atomic<Clock::duration> m_oneWay{Clock::duration::zero()};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<tagHeld> m_queue;
    bool m_bStop = false;
    std::thread m_reader;
    std::thread m_writer;
};

CDelayedLink* g_pLink = nullptr;
std::string g_strLinkError = "not set up";

// ---- The log-in

// The reference service on 127.0.0.2 (over HTTPS with a certificate for 127.0.0.3, the name
// the client asks, or plain), nCandidates XMPP listeners beside it, and the plug-in in a
// minimal host core that reaches all of them through the delayed link.
class CRttRig {
  public:
    CRttRig(int nCandidates, bool bTls) {
        ::signal(SIGPIPE, SIG_IGN);
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < nCandidates; ++i) config["xmpp_listen"].append("127.0.0.2:0");
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        std::string strError;
        if (bTls) {
            vanto::test::tagServerCertificate cert;
            if (!m_pki.MakeCa("rtt") || !m_pki.Issue("rtt", "127.0.0.3", &cert, "IP:127.0.0.3") ||
                !m_pService->SetTls(cert.strCertFile, cert.strKeyFile, &strError)) {
                m_strError = "TLS set-up: " + m_pki.Error() + strError;
                return;
            }
            m_settings.Values()["TlsCaFile"] = m_pki.CaFile("rtt");
        }
        if (!m_pService->Start("127.0.0.2", 0, &strError)) {
            m_strError = "service: " + strError;
            return;
        }
        Json::Value directory = config["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        for (int nPort : m_pService->XmppPorts())
            directory["im"].append("127.0.0.3:" + std::to_string(nPort));
        m_pService->SetDirectory(directory);
        m_settings.Values()["MachineIdFile"] = vanto::bench::SettledMachineIdFile();
        m_settings.Values()["NASAddr"] = std::string(bTls ? "https" : "http") +
                                         "://127.0.0.3:" + std::to_string(m_pService->Port());
        m_settings.Apply();
        if (!m_loader.Load(VANTO_PLUGIN_PATH, &m_core) || !m_core.Login()) {
            m_strError = "the plug-in did not load";
            return;
        }
        m_bReady = true;
    }
    ~CRttRig() {
        m_loader.Unload();
        if (m_pService) m_pService->Stop();
    }
    bool Ready() const { return m_bReady; }
    const std::string& Error() const { return m_strError; }
    std::uint64_t Connections() const { return m_pService->ConnectionCount(); }

    std::optional<Clock::duration> LoginOnce() {
        m_core.Clear();
        const auto start = Clock::now();
        if (m_core.Login()->Login(u"alice", u"secret", 0) != 0) return std::nullopt;
        const auto startLogin = m_core.WaitStartLogin(20s);
        if (!startLogin) return std::nullopt;
        m_core.RaiseEvent(100, 0);
        if (m_core.Login()->IsBusy() != 0) return std::nullopt;
        m_pService->ClearRequests();
        return *startLogin - start;
    }

  private:
    vanto::test::CTestSettings m_settings;
    vanto::test::CTestCertificates m_pki;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::bench::CMinimalHostCore m_core;
    vanto::host::CPluginLoader m_loader;
    bool m_bReady = false;
    std::string m_strError;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Medians of nRounds pairs: a first log-in (connection cache emptied) and the next one.
struct tagPair {
    double dFirstMs = 0;
    double dNextMs = 0;
    double dFirstConnections = 0;
    double dNextConnections = 0;
};

std::optional<tagPair> Pairs(CRttRig& rig, int nRounds) {
    std::vector<double> vecFirst, vecNext, vecFirstConn, vecNextConn;
    for (int i = 0; i < nRounds; ++i) {
        CHttpClient::CloseIdleConnections();
        std::uint64_t nBefore = rig.Connections();
        const auto first = rig.LoginOnce();
        if (!first) return std::nullopt;
        vecFirstConn.push_back(static_cast<double>(rig.Connections() - nBefore));
        nBefore = rig.Connections();
        const auto next = rig.LoginOnce();
        if (!next) return std::nullopt;
        vecNextConn.push_back(static_cast<double>(rig.Connections() - nBefore));
        vecFirst.push_back(Millis(*first));
        vecNext.push_back(Millis(*next));
    }
    return tagPair{vanto::bench::Median(vecFirst), vanto::bench::Median(vecNext),
                   vanto::bench::Median(vecFirstConn), vanto::bench::Median(vecNextConn)};
}

void BM_LoginRoundTrips(benchmark::State& state) {
    const int nCandidates = static_cast<int>(state.range(0));
    const bool bTls = state.range(1) != 0;
    if (!g_pLink) {
        state.SkipWithError(g_strLinkError.c_str());
        return;
    }
    CRttRig rig(nCandidates, bTls);
    if (!rig.Ready()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    constexpr int kRounds = 5;
    for (auto _ : state) {
        g_pLink->SetRoundTrip(0ms);
        if (!Pairs(rig, 2)) {  // warm-up: the code paths, the TLS library, the allocator
            state.SkipWithError("the log-in did not reach StartLogin");
            return;
        }
        const auto base = Pairs(rig, kRounds);
        std::optional<tagPair> at20, at80;
        if (base) {
            g_pLink->SetRoundTrip(20ms);
            at20 = Pairs(rig, kRounds);
            g_pLink->SetRoundTrip(80ms);
            if (at20) at80 = Pairs(rig, kRounds);
        }
        g_pLink->SetRoundTrip(0ms);
        if (!at80) {
            state.SkipWithError("the log-in did not reach StartLogin");
            return;
        }
        state.counters["first_0ms_ms"] = base->dFirstMs;
        state.counters["next_0ms_ms"] = base->dNextMs;
        state.counters["first_20ms_ms"] = at20->dFirstMs;
        state.counters["next_20ms_ms"] = at20->dNextMs;
        state.counters["first_80ms_ms"] = at80->dFirstMs;
        state.counters["next_80ms_ms"] = at80->dNextMs;
        state.counters["first_rtt_at_20"] = (at20->dFirstMs - base->dFirstMs) / 20;
        state.counters["next_rtt_at_20"] = (at20->dNextMs - base->dNextMs) / 20;
        state.counters["first_rtt_at_80"] = (at80->dFirstMs - base->dFirstMs) / 80;
        state.counters["next_rtt_at_80"] = (at80->dNextMs - base->dNextMs) / 80;
        state.counters["first_connections"] = at80->dFirstConnections;
        state.counters["next_connections"] = at80->dNextConnections;
    }
}
BENCHMARK(BM_LoginRoundTrips)
    ->ArgNames({"candidates", "tls"})
    ->ArgsProduct({{1, 3}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The namespace first, while this is the only thread.
    std::string strWhy;
    static CDelayedLink link;
    if (EnterOwnNetwork(strWhy) && link.Open(strWhy)) {
        g_pLink = &link;
    } else {
        g_strLinkError = "no delayed link: " + strWhy;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
