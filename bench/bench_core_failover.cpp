// The cost of failing over one refused directory server: one directory fetch from a closed
// loopback port, as the lookup makes it before trying the next server. Target: under 1 ms.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestSupport.h"
#include "directory/DirectoryLookup.h"

namespace {

int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t n = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
    close(fd);  // nothing listens there now: connects are refused
    return ntohs(addr.sin_port);
}

void BM_FailOverOneRefusedDirectoryServer(benchmark::State& state) {
    vanto::test::CTestSettings settings;
    vanto::CDirectoryLists lists;
    vanto::CLoginErrors errors;
    vanto::CLoginTexts texts;
    CHttpClient client;
    vanto::CLookupLock lock;
    vanto::tagDirectoryContext ctx{lists,  errors, texts,
                                   client, lock,   std::make_shared<vanto::CRunCancel>()};
    const std::u16string strBase =
        vanto::test::U16("http://127.0.0.1:" + std::to_string(ClosedPort()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vanto::FetchDirectory(ctx, strBase));
    }
}
BENCHMARK(BM_FailOverOneRefusedDirectoryServer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
